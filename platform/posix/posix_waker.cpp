/*
 * Wake leaves one byte in a non-blocking pipe and Drain reads until none is left; when pipe2
 * fails, both descriptors stay -1, which ok reports and the destructor skips.
 */
#include "platform/posix/posix_waker.h"

#include <fcntl.h>
#include <unistd.h>

namespace platform {

PipeWaker::PipeWaker() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) == 0) {
        read_fd_ = fds[0];
        write_fd_ = fds[1];
    }
}

PipeWaker::~PipeWaker() {
    if (read_fd_ >= 0) {
        ::close(read_fd_);
        ::close(write_fd_);
    }
}

void PipeWaker::Wake() {
    const char byte = 1;
    // A full pipe already holds a wake.
    (void)::write(write_fd_, &byte, 1);
}

void PipeWaker::Drain() {
    char buffer[64];
    while (::read(read_fd_, buffer, sizeof buffer) > 0) {
    }
}

}  // namespace platform
