#pragma once
// What takes a download's body as it arrives, and may take parts of it over
// (a package that unpacks while it arrives): the body's file leaves a gap for
// those. Called on the download worker's thread.
#include <cstddef>

class VerifiedDownload;

class DownloadSink {
public:
    // What became of the front of the bytes offered.
    struct Portion {
        std::size_t size = 0;  // how many bytes, at least one
        bool taken = false;    // the sink took them over: the file need not hold them
    };
    // The next bytes of the body, before they are stored; what the portion
    // leaves is offered again.
    virtual Portion OnArrived(const char* data, std::size_t size) = 0;
    // The body has ended: kept at the destination after its check, or not
    // kept (null).
    virtual void OnFinished(const VerifiedDownload* kept) = 0;

protected:
    ~DownloadSink() = default;
};
