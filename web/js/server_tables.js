// Written by mv_web_tables (tools/web_tables) from the server's tables; do
// not edit. After a change to them: cmake --build <build> --target web_tables
// (the test web_tables_current fails until this file matches).

// The camera registers the server knows by name, and how the register
// protocol carries each one's value. kind: "u32" a 32-bit number; "text"
// a text register; "block" a block register read as text; "block-wo" a
// block register that can only be written. writable: whether a store
// reaches it (the camera fixes its names, versions and serial number).
// length: the most bytes the register protocol carries of a text or
// block register.
export const NAMED_REGISTERS = [
  { addr: 0x0048, name: "GIGE_REG_MAN_NAME_B_LEN", kind: "text", writable: false, length: 32 },
  { addr: 0x0068, name: "GIGE_REG_MODEL_NAME", kind: "text", writable: false, length: 32 },
  { addr: 0x0088, name: "CS_REG_MODEL_NAME_2", kind: "text", writable: false, length: 32 },
  { addr: 0x00a8, name: "GIGE_REG_MAN_INFO_B_LEN", kind: "text", writable: false, length: 48 },
  { addr: 0x00d8, name: "GIGE_REG_SERIAL_NUM", kind: "text", writable: false, length: 16 },
  { addr: 0x00e8, name: "GIGE_REG_USER_DEF_NAME", kind: "text", writable: true, length: 16 },
  { addr: 0xa02c, name: "GIGE_REG_NTP_SERVER", kind: "text", writable: true, length: 64 },
  { addr: 0xa050, name: "CS_REG_STATUS_A050", kind: "u32", writable: true },
  { addr: 0xa054, name: "CS_REG_STATUS_A054", kind: "u32", writable: true },
  { addr: 0xa058, name: "CS_REG_STATUS_A058", kind: "u32", writable: true },
  { addr: 0xb800, name: "GIGE_REG_PB_CONTROL", kind: "u32", writable: true },
  { addr: 0xc008, name: "CS_REG_STATUS_C008", kind: "u32", writable: true },
  { addr: 0xc074, name: "GIGE_REG_EVENT_NOTIFY", kind: "u32", writable: true },
  { addr: 0xc080, name: "CS_REG_STATUS_C080", kind: "u32", writable: true },
  { addr: 0xc08c, name: "CS_REG_STATUS_C08C", kind: "u32", writable: true },
  { addr: 0xc090, name: "CS_REG_STATUS_C090", kind: "u32", writable: true },
  { addr: 0xc0a4, name: "CS_REG_IGNORED_C0A4", kind: "u32", writable: true },
  { addr: 0xc0a8, name: "CS_REG_IGNORED_C0A8", kind: "u32", writable: true },
  { addr: 0xc100, name: "GIGE_REG_PART_STATE", kind: "u32", writable: true },
  { addr: 0xc104, name: "GIGE_REG_FRAME_METADATA", kind: "block", writable: false, length: 32 },
  { addr: 0xc204, name: "CS_REG_BLOCK_C204", kind: "block", writable: false, length: 512 },
  { addr: 0xc240, name: "CS_REG_BLOCK_C240", kind: "block", writable: false, length: 512 },
  { addr: 0xc29c, name: "GIGE_REG_IMAGE_TAG", kind: "text", writable: true, length: 32 },
  { addr: 0xc2b0, name: "CS_REG_BLOCK_C2B0", kind: "block", writable: false, length: 512 },
  { addr: 0xc2bc, name: "GIGE_REG_COMMENT", kind: "text", writable: true, length: 31 },
  { addr: 0xc2c4, name: "CS_REG_BLOCK_C2C4", kind: "block-wo", writable: true, length: 64 },
  { addr: 0xc320, name: "GIGE_REG_WIFI_SSID", kind: "text", writable: true, length: 32 },
  { addr: 0xc340, name: "GIGE_REG_WIFI_PASSPHRASE", kind: "text", writable: true, length: 64 },
  { addr: 0xc388, name: "CS_REG_BLOCK_C388", kind: "block", writable: false, length: 512 },
  { addr: 0xc58c, name: "GIGE_REG_MOVREL_CCP", kind: "u32", writable: true },
  { addr: 0xc590, name: "CS_REG_BLOCK_C590", kind: "block-wo", writable: true, length: 512 },
  { addr: 0xd400, name: "GIGE_REG_LOCALSTREAM_CONTROL", kind: "u32", writable: true },
  { addr: 0xe854, name: "GIGE_REG_CAMERA_STATE", kind: "u32", writable: true },
  { addr: 0xe948, name: "GIGE_REG_BOOTLOADER_VER", kind: "text", writable: false, length: 32 },
  { addr: 0xe94c, name: "GIGE_REG_SENSOR_VER", kind: "text", writable: false, length: 16 },
];

// The register whose text travels base64-encoded ("b64_...").
export const BASE64_REGISTER = 0x00e8;

// Field values that mean a register operation did not happen.
export const FIELD_ERRORS = new Set([
  "Exceeds_Max_Field_Size",
  "Base64_Encoder_Failure",
  "CS_Error",
  "Skipped",
  "Unknown_Error",
]);

// What the server's JSON reader means by each of its codes (status 3
// sends the code as "json_parser_code").
export const READER_TEXTS = [
  "unknown error while parsing JSON",
  "non-whitespace when expecting object start",
  "non-whitespace when expecting attribute start",
  "unknown attribute name",
  "attribute name too long",
  "saw [ when not expecting array",
  "array element specified, but no [",
  "string value too long",
  "token value too long",
  "garbage while expecting comma or } or ]",
  "didn't find expected array start",
  "error while parsing object array",
  "too many array elements",
  "garbage while expecting array comma",
  "unsupported array element type",
  "error while string parsing",
  "check attribute not matched",
  "can't support strings in parallel arrays",
  "invalid enumerated value",
  "saw quoted value when expecting nonstring",
  "didn't see quoted value when expecting string",
  "other data conversion error",
  "unexpected null value or attribute pointer",
];
