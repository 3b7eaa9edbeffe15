#pragma once
// Receives an answer to a request for ranges: in `ranged`, or in `whole`
// when one is given and the server sends the whole file (status 200), as a
// server that does not serve ranges does.
#include <cstddef>
#include <cstdint>

#include "platform/http.h"

class RangeOrWhole final : public platform::HttpReceiver {
public:
    RangeOrWhole(platform::HttpReceiver& ranged, platform::HttpReceiver* whole)
        : m_ranged(ranged), m_pWhole(whole) {}

    bool OnResponse(const platform::HttpAnswer& answer) override;
    bool OnBody(const char* data, std::size_t size) override;

    bool WentWhole() const { return m_bWhole; }

private:
    platform::HttpReceiver& m_ranged;
    platform::HttpReceiver* const m_pWhole;
    bool m_bWhole = false;
};
