// A libnbd connection for tests that must send what the NBD tools would
// not: unaligned requests and writes to a read-only export. Strict mode is
// off, so libnbd passes the request to the server instead of refusing it.
#pragma once

#include <libnbd.h>

#include <cstdint>
#include <string>
#include <vector>

namespace marovel::test {

class NbdClient {
public:
    explicit NbdClient(const std::string& uri);
    ~NbdClient();
    NbdClient(const NbdClient&) = delete;
    NbdClient& operator=(const NbdClient&) = delete;

    bool connected() const { return connected_; }
    const std::string& error() const { return error_; }
    // 0, or the errno the server sent.
    int Write(uint64_t offset, const std::vector<uint8_t>& data);
    int Read(uint64_t offset, std::vector<uint8_t>* data);

private:
    int Result(int call);

    struct nbd_handle* handle_;
    bool connected_ = false;
    std::string error_;
};

}  // namespace marovel::test
