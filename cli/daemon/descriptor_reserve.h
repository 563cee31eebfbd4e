// The daemon's file descriptors: as many as the system lets it have, and one
// kept in reserve for the moment they run out.
#pragma once

namespace marovel::daemon {

// Raises the soft limit on open descriptors to the hard limit, as a server
// that holds an image file or two per disk and a socket per client may
// (the soft limit's usual 1024 is a default for interactive programs).
// Returns the soft limit now in force.
unsigned long RaiseDescriptorLimit();

// One descriptor held open (on /dev/null) so that, when the process has run
// out, it can be given back for a moment: long enough to accept a waiting
// connection and close it. Without that, a listening socket with a
// connection waiting stays readable while every accept fails with EMFILE,
// and the accept loop spins.
class SpareDescriptor {
public:
    SpareDescriptor();
    ~SpareDescriptor();
    SpareDescriptor(const SpareDescriptor&) = delete;
    SpareDescriptor& operator=(const SpareDescriptor&) = delete;

    void Release();  // closes the spare, if held
    void Take();     // opens it again, if it can

private:
    int fd_ = -1;
};

}  // namespace marovel::daemon
