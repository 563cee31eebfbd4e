// Files that must not outlive an interrupted command: while a
// RemoveOnInterrupt is alive, SIGINT or SIGTERM removes its file before the
// signal ends the process as it would have anyway.
#pragma once

#include <string>

namespace marovel::image {

class RemoveOnInterrupt {
public:
    explicit RemoveOnInterrupt(const std::string& path);
    ~RemoveOnInterrupt();  // forgets the file (it is kept, or removed by its owner)
    RemoveOnInterrupt(const RemoveOnInterrupt&) = delete;
    RemoveOnInterrupt& operator=(const RemoveOnInterrupt&) = delete;

private:
    int slot_ = -1;
};

}  // namespace marovel::image
