// mv_web_tables: writes web/js/server_tables.js, the tables the web client
// shares with the server (the register table, the register protocol's
// field error texts, the JSON reader's texts), from the server's own tables, so
// the page never carries a hand-made copy that can drift.
//
//   mv_web_tables                 prints the module
//   mv_web_tables --write FILE    writes it to FILE
//   mv_web_tables --check FILE    exits 1 and says how to regenerate when
//                                 FILE differs from what it would write
#include <cstdio>
#include <cstring>
#include <fstream>
#include <algorithm>
#include <sstream>
#include <string>

#include "mv_cs_regs.h"
#include "mv_json.h"
#include "mv_mrp.h"

namespace {

// A JavaScript string literal of `text`.
std::string quoted(const char* text) {
  std::string out = "\"";
  for (const char* p = text; *p != '\0'; ++p) {
    if (*p == '"' || *p == '\\') out += '\\';
    out += *p;
  }
  return out + "\"";
}

std::string hex_address(int address) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%04x", static_cast<unsigned>(address));
  return buf;
}

// The page's word for what a register holds and what it may do with it.
const char* kind_word(CsRegKind kind) {
  switch (kind) {
    case CsRegKind::U32: return "u32";
    case CsRegKind::TEXT_RO:
    case CsRegKind::TEXT_RW: return "text";
    case CsRegKind::BLOCK_RO:
    case CsRegKind::BLOCK_RW: return "block";
    case CsRegKind::BLOCK_WO: return "block-wo";
  }
  return "u32";
}

void write_registers(std::ostream& out) {
  out << "// The camera registers the server knows by name, and how the register\n"
         "// protocol carries each one's value. kind: \"u32\" a 32-bit number; \"text\"\n"
         "// a text register; \"block\" a block register read as text; \"block-wo\" a\n"
         "// block register that can only be written. writable: whether a store\n"
         "// reaches it (the camera fixes its names, versions and serial number).\n"
         "// length: the most bytes the register protocol carries of a text or\n"
         "// block register.\n"
         "export const NAMED_REGISTERS = [\n";
  for (const CsRegisterInfo& r : CS_REGISTER_TABLE) {
    const bool writable = r.kind == CsRegKind::U32 || cs_reg_block_writable(r);
    out << "  { addr: " << hex_address(r.address) << ", name: " << quoted(r.name) << ", kind: " << quoted(kind_word(r.kind))
        << ", writable: " << (writable ? "true" : "false");
    for (const MrpStringRegister& s : mrp_string_registers)
      if (s.reg == static_cast<uint32_t>(r.address)) out << ", length: " << s.max_len;
    out << " },\n";
  }
  out << "];\n\n";
  out << "// The register whose text travels base64-encoded (\"b64_...\").\n";
  for (const MrpStringRegister& s : mrp_string_registers)
    if (s.base64 != 0) out << "export const BASE64_REGISTER = " << hex_address(static_cast<int>(s.reg)) << ";\n\n";
}

void write_texts(std::ostream& out, const char* comment, const char* name, int count, const char* (*text)(int)) {
  out << comment << "export const " << name << " = [\n";
  for (int code = 0; code < count; ++code) out << "  " << quoted(text(code)) << ",\n";
  out << "];\n\n";
}

std::string module_text() {
  std::ostringstream out;
  out << "// Written by mv_web_tables (tools/web_tables) from the server's tables; do\n"
         "// not edit. After a change to them: cmake --build <build> --target web_tables\n"
         "// (the test web_tables_current fails until this file matches).\n\n";
  write_registers(out);
  out << "// Field values that mean a register operation did not happen.\n"
         "export const FIELD_ERRORS = new Set([\n";
  for (int code : {MRP_STATUS_EXCEEDS_MAX_FIELD_SIZE, MRP_STATUS_BASE64_ENCODER_FAILURE, MRP_STATUS_CS_ERROR,
                   MRP_STATUS_SKIPPED, MRP_STATUS_UNKNOWN_ERROR})
    out << "  " << quoted(mrp_status_text(code)) << ",\n";
  out << "]);\n\n";
  write_texts(out,
              "// What the server's JSON reader means by each of its codes (status 3\n"
              "// sends the code as \"json_parser_code\").\n",
              "READER_TEXTS", JSON_ERR_NULLPTR + 1, json_error_text);
  std::string text = out.str();
  text.pop_back();  // one newline at the end
  return text;
}

int check(const char* path, const std::string& expected) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream read;
  read << in.rdbuf();
  const std::string actual = read.str();
  if (in && actual == expected) return 0;
  size_t line = 1;
  for (size_t i = 0; i < std::min(actual.size(), expected.size()) && actual[i] == expected[i]; ++i)
    line += actual[i] == '\n' ? 1 : 0;
  std::fprintf(stderr,
               "%s differs from the server's tables (first at line %zu); write it again with\n"
               "  cmake --build <build> --target web_tables\n",
               path, line);
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string text = module_text();
  if (argc == 1) return std::fputs(text.c_str(), stdout) < 0 ? 1 : 0;
  if (argc == 3 && std::strcmp(argv[1], "--check") == 0) return check(argv[2], text);
  if (argc == 3 && std::strcmp(argv[1], "--write") == 0) {
    std::ofstream out(argv[2], std::ios::binary | std::ios::trunc);
    out << text;
    return out.flush() ? 0 : 1;
  }
  std::fprintf(stderr, "Usage: mv_web_tables [--check FILE | --write FILE]\n");
  return 2;
}
