/*
 * Connects one libnbd handle in the constructor and then makes blocking reads and writes on it.
 * Result turns each outcome into 0 or an error number and keeps libnbd's message for error().
 * Check connected() before any transfer.
 */
#include "tests/nbd/nbd_client.h"

namespace marovel::test {

NbdClient::NbdClient(const std::string& uri) : handle_(nbd_create())
{
    if (handle_ == nullptr) {
        error_ = nbd_get_error();
        return;
    }
    nbd_set_strict_mode(handle_, 0);
    connected_ = nbd_connect_uri(handle_, uri.c_str()) == 0;
    if (!connected_) {
        error_ = nbd_get_error();
    }
}

NbdClient::~NbdClient()
{
    if (handle_ != nullptr) {
        if (connected_) {
            nbd_shutdown(handle_, 0);
        }
        nbd_close(handle_);
    }
}

int NbdClient::Result(int call)
{
    if (call == 0) {
        return 0;
    }
    error_ = nbd_get_error();
    int error = nbd_get_errno();
    // libnbd can fail without an errno; -1 keeps that from looking like success.
    return error != 0 ? error : -1;
}

int NbdClient::Write(uint64_t offset, const std::vector<uint8_t>& data)
{
    return Result(nbd_pwrite(handle_, data.data(), data.size(), offset, 0));
}

// The vector's size on entry is the length to read, so size it first.
int NbdClient::Read(uint64_t offset, std::vector<uint8_t>* data)
{
    return Result(nbd_pread(handle_, data->data(), data->size(), offset, 0));
}

}  // namespace marovel::test
