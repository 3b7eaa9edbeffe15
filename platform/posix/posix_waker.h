#pragma once
// A self-pipe: any thread wakes the loop that polls its read end.
#include "platform/native_window.h"

namespace platform {

class PipeWaker final : public Waker {
public:
    PipeWaker();
    ~PipeWaker() override;
    PipeWaker(const PipeWaker&) = delete;
    PipeWaker& operator=(const PipeWaker&) = delete;

    bool ok() const { return read_fd_ >= 0; }
    int read_fd() const { return read_fd_; }
    void Wake() override;
    // Empties the pipe after a wake.
    void Drain();

private:
    int read_fd_ = -1;
    int write_fd_ = -1;
};

}  // namespace platform
