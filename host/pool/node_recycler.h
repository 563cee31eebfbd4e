// An allocator for the pool's own bookkeeping containers that keeps the
// nodes they give back and hands them out again, so that recording a block
// and forgetting it costs no call into the C library in steady state. Every
// container that uses it is touched only under the pool's lock, which also
// guards the recycler.
#pragma once

#include <cstddef>
#include <new>

namespace host::pool {

// The freed nodes of one container: all of one size, the size of the first.
class NodeRecycler {
public:
    NodeRecycler() = default;
    NodeRecycler(const NodeRecycler&) = delete;
    NodeRecycler& operator=(const NodeRecycler&) = delete;
    // The pool lives as long as the process; its recyclers are never emptied.

    void* Take(std::size_t size)
    {
        if (size == nodeSize_ && free_ != nullptr) {
            FreeNode* node = free_;
            free_ = node->next;
            return node;
        }
        if (nodeSize_ == 0 && size >= sizeof(FreeNode)) {
            nodeSize_ = size;
        }
        return ::operator new(size);
    }

    void Give(void* p, std::size_t size)
    {
        if (size != nodeSize_) {
            ::operator delete(p);
            return;
        }
        free_ = new (p) FreeNode{free_};
    }

private:
    struct FreeNode {
        FreeNode* next;
    };
    FreeNode* free_ = nullptr;
    std::size_t nodeSize_ = 0;
};

// A standard allocator over one recycler, for node-based containers (one
// element per allocation).
template <class T>
class RecyclingAllocator {
public:
    using value_type = T;

    explicit RecyclingAllocator(NodeRecycler* recycler) : recycler_(recycler) {}
    template <class U>
    RecyclingAllocator(const RecyclingAllocator<U>& other) : recycler_(other.recycler())
    {
    }

    T* allocate(std::size_t n)
    {
        if (n != 1) {
            return static_cast<T*>(::operator new(n * sizeof(T)));
        }
        return static_cast<T*>(recycler_->Take(sizeof(T)));
    }
    void deallocate(T* p, std::size_t n)
    {
        if (n != 1) {
            ::operator delete(p);
            return;
        }
        recycler_->Give(p, sizeof(T));
    }

    NodeRecycler* recycler() const { return recycler_; }
    template <class U>
    bool operator==(const RecyclingAllocator<U>& other) const
    {
        return recycler_ == other.recycler();
    }

private:
    NodeRecycler* recycler_;
};

}  // namespace host::pool
