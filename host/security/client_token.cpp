// Client tokens and the set of live ones. The set turns a stale or foreign
// pointer in a client context (a context deleted twice, one never made) into
// a bug check instead of a use of freed memory.
#include "host/security/client_token.h"

#include <cstdio>
#include <mutex>
#include <string>
#include <unordered_set>
#include <utility>

#include "host/ke/bugcheck.h"

namespace host::security {
namespace {

class LiveTokens {
public:
    static LiveTokens& Instance()
    {
        static LiveTokens* const instance = new LiveTokens;  // outlives every thread
        return *instance;
    }

    void Add(const ClientToken* token)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        tokens_.insert(token);
    }

    void Remove(const ClientToken* token)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        tokens_.erase(token);
    }

    bool Contains(const void* address)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return tokens_.count(static_cast<const ClientToken*>(address)) != 0;
    }

    std::size_t Count()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return tokens_.size();
    }

private:
    std::mutex mutex_;
    std::unordered_set<const ClientToken*> tokens_;
};

}  // namespace

ClientToken::ClientToken(IdentityPtr identity, SECURITY_IMPERSONATION_LEVEL level)
    : identity_(std::move(identity)), level_(level)
{
}

ClientToken* ClientToken::Create(IdentityPtr identity, SECURITY_IMPERSONATION_LEVEL level)
{
    auto* token = new ClientToken(std::move(identity), level);
    LiveTokens::Instance().Add(token);
    return token;
}

ClientToken& ClientToken::Require(const void* address, const char* routine)
{
    if (!LiveTokens::Instance().Contains(address)) {
        char text[32];
        std::snprintf(text, sizeof(text), "%p", address);
        BugCheck(DRIVER_VERIFIER_DETECTED_VIOLATION,
                 std::string(routine) + " was given " + text +
                     ", which is no live client token (the context was deleted, or never "
                     "filled by SeCreateClientSecurity)");
    }
    return *static_cast<ClientToken*>(const_cast<void*>(address));
}

std::size_t LiveClientTokenCount()
{
    return LiveTokens::Instance().Count();
}

void ClientToken::Release()
{
    if (references_.fetch_sub(1, std::memory_order_acq_rel) == 1) {
        LiveTokens::Instance().Remove(this);
        delete this;
    }
}

}  // namespace host::security
