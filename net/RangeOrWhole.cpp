/*
 * Routes an answer by its status: a 200 goes to the whole-file receiver if one was given, and the
 * body follows the response.
 */
#include "net/RangeOrWhole.h"

namespace {

constexpr std::uint32_t kStatusOk = 200;

}  // namespace

bool RangeOrWhole::OnResponse(const platform::HttpAnswer& answer) {
    if (answer.status == kStatusOk && m_pWhole != nullptr) {
        m_bWhole = true;
        return m_pWhole->OnResponse(answer);
    }
    return m_ranged.OnResponse(answer);
}

bool RangeOrWhole::OnBody(const char* data, std::size_t size) {
    return m_bWhole ? m_pWhole->OnBody(data, size) : m_ranged.OnBody(data, size);
}
