#pragma once
// A response body read as text: decoded by the charset parameter of its Content-Type, or as UTF-8
// when there is none or the charset is unknown; a byte-order mark at the start decides over the
// header. Undecodable bytes become U+FFFD.

#include <string>
#include <string_view>

#include "utils/http_client.hpp"

namespace corvane {

std::string decode_body_text(const HttpHeaders& headers, std::string_view body);
// The charset parameter of a Content-Type value ("" when none), unquoted.
std::string content_type_charset(std::string_view content_type);

}  // namespace corvane
