#pragma once
// Why something failed, in the layers below the update chain: the kind of
// failure, which callers decide by, and a sentence for the publisher that
// says what failed (it reaches standard error through Report).
#include <cstdint>
#include <string>
#include <utility>

struct Error {
    enum class Kind {
        Unreadable,  // a file could not be read
        Unwritable,  // a file or folder could not be made, written or put into place
        Malformed,   // bytes that are not what their format says: an archive, a header, an answer
        Mismatch,    // bytes other than a digest, a size or a checksum says they must be
        BadName,     // a name that leads elsewhere, or that a system cannot hold
        NoRoom,      // the drive cannot take it and keep the room always left free
        NoAnswer,    // no server answered
        Refused,     // the server answered with a status other than the one asked for
        CutShort,    // an answer ended before all that was asked for had come
        TooSlow,     // an answer brought less than the minimum rate
        Stopped,     // the work was told to stop
    };

    Error() = default;
    Error(Kind kind, std::string message) : kind(kind), message(std::move(message)) {}

    Kind kind = Kind::Malformed;
    std::string message;
    // The status of an answer that was refused for it (Kind::Refused).
    std::uint32_t httpStatus = 0;
};

// Sets *error, when one is asked for, and gives false: the common way out of
// a step that failed.
inline bool Fail(Error* error, Error::Kind kind, std::string message) {
    if (error != nullptr) {
        *error = Error(kind, std::move(message));
    }
    return false;
}
