// The JSON texts of the register protocols as the soak expects them: whole
// replies built for exact comparison (the sequence number "sn" taken from
// the reply, since all connections share it), and notifications taken
// apart into their elements.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace soak {

using Fields = std::vector<std::pair<std::string, std::string>>;  // (name, value) in order

// {"status_code":"1","status_info":"Complete","json_parser_code":"0"}
std::string pkginfo(int code, const std::string& info, int parser_code = 0);
// The whole reply to a load (with `sn`) or a store (without).
std::string load_reply(unsigned sn, const std::string& pkg, const Fields& fields);
std::string store_reply(const std::string& pkg, const Fields& fields);
// {"action":"unknown",...} for a text that is no request at all.
std::string unknown_reply(const std::string& pkg);

// The "sn" of a reply that begins {"action":"<action>","sn":<0..255>,
// false when it does not begin so.
bool reply_sn(const std::string& reply, const std::string& action, unsigned& sn);

// Takes a notification apart: the fixed parts must be those of a complete
// one; the elements come out in order. False with the reason otherwise.
bool parse_notification(const std::string& text, Fields& fields, std::string& why);

std::string base64(const std::vector<uint8_t>& bytes);

}  // namespace soak
