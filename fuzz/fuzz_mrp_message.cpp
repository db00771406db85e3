// The register protocols' receive path: pieces of messages (TCP segments,
// WebSocket fragments) fed through the message assembly, and every whole
// message through the request parser and the reply writer, as the
// protocols' receive and writable callbacks do; an over-long message's
// refusal and its log text too. The assembly is checked against a plain
// model of what the pieces make.
//
// Input: one flags byte (bit 0: the listener, whose messages are at most
// 1024 bytes, else the register protocol's 4096), then pieces, each a
// control byte (bit 0: the piece opens a message, bit 1: it ends it,
// bit 2: the record is freed after a whole message, as the protocols do,
// bit 3: a long piece, whose length is the next two bytes, else the
// control byte's top four bits) and its bytes.
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "mv_json.h"
#include "mv_log_text.h"
#include "mv_mrp.h"
#include "mv_mrp_message.h"
#include "mv_mrp_work.h"

namespace {

using fuzzsupport::Input;

// What the pieces make, written the plain way.
struct Model {
  std::string buf;
  bool skipping = false;
  bool reported = false;

  // The kind the real assembly must give; `whole` gets a whole message.
  MrpPieceKind add(const std::string& piece, bool first, bool last, size_t limit, std::string& whole,
                   std::string& head) {
    if (first || reported) {
      buf.clear();
      skipping = reported = false;
    }
    if (skipping) {
      if (last) {
        skipping = false;
        buf.clear();
      }
      return MRP_PIECE_MORE;
    }
    if (buf.size() + piece.size() > limit) {
      head = buf.empty() ? piece : buf;
      buf.clear();
      skipping = !last;
      reported = last;
      return MRP_PIECE_TOO_LONG;
    }
    buf += piece;
    if (!last) return MRP_PIECE_MORE;
    whole = buf;
    reported = true;
    return MRP_PIECE_WHOLE;
  }
};

// A whole message as the protocol takes it: parsed, answered.
void answer(const char* text, bool listener) {
  MrpPackage p{};
  if (!mrp_parse_request(&p, text, !listener)) std::abort();
  if (p.parsed != 1 || p.pkgstatus < MRP_STATUS_COMPLETE || p.pkgstatus > MRP_STATUS_EXCEEDS_MAX_FIELD_SIZE)
    std::abort();
  MrpResult r;
  r.status = p.pkgstatus;
  for (int i = 0; i < p.nfields; ++i) r.fields.push_back({p.fields[i]->name, "Skipped"});
  const size_t size = listener ? MRP_NOTIFICATION_SIZE : MRP_RESPONSE_SIZE;
  std::vector<char> out(size, '\xAA');
  const int n = mrp_write_reply(p, r, out.data(), out.size());
  if (n < 0 || static_cast<size_t>(n) >= size || std::strlen(out.data()) != static_cast<size_t>(n)) std::abort();
  mrp_release_package(&p);
}

// An over-long message: the refusal every such message gets, and its log
// text printable and bounded.
void refuse(const std::string& head) {
  MrpPackage p{};
  if (!mrp_refuse_overlong(&p) || p.parsed != 1 || p.pkgstatus != MRP_STATUS_INVALID_JSON ||
      p.parser_code != JSON_ERR_TOKLONG || p.nfields != 0)
    std::abort();
  char out[MRP_RESPONSE_SIZE];
  const int n = mrp_write_reply(p, MrpResult{MRP_STATUS_INVALID_JSON, {}}, out, sizeof out);
  static const std::string expected =
      R"({"action":"unknown","pkginfo":{"status_code":"3","status_info":"Invalid_JSON_Format","json_parser_code":"8"},"fields":[]})";
  if (n <= 0 || std::string(out, static_cast<size_t>(n)) != expected) std::abort();
  const std::string shown = mv_log_text::printable(head);
  if (shown.size() > mv_log_text::CLIENT_TEXT_MAX + 3) std::abort();
  for (unsigned char c : shown)
    if (c < 0x20 || c >= 0x7f) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzzsupport::quiet_logs();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Input in(data, size);
  const bool listener = (in.u8() & 1) != 0;
  const size_t limit = listener ? 1024 : 4096;
  MrpMessage m{};
  Model model;
  while (in.left() > 0) {
    const uint8_t c = in.u8();
    const bool first = (c & 1) != 0, last = (c & 2) != 0, free_after = (c & 4) != 0;
    const size_t len = (c & 8) ? in.u16() % (limit + 256) : static_cast<size_t>(c >> 4);
    const std::string piece = in.bytes(len);
    std::string whole, head;
    const MrpPieceKind expected = model.add(piece, first, last, limit, whole, head);
    const MrpPiece got = mrp_message_add(&m, piece.data(), piece.size(), first, last, limit);
    if (got.kind != expected) std::abort();
    if (got.kind == MRP_PIECE_WHOLE) {
      if (std::string(got.text, got.len) != whole || got.text[got.len] != '\0') std::abort();
      answer(got.text, listener);
      if (free_after) mrp_message_free(&m);
    } else if (got.kind == MRP_PIECE_TOO_LONG) {
      if (std::string(got.text, got.len) != head) std::abort();
      refuse(head);
    }
    if (m.len > limit) std::abort();
  }
  mrp_message_free(&m);
  if (m.data != nullptr) std::abort();
  return 0;
}
