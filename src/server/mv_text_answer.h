// A short text/plain answer written by the door itself (a refusal that
// says why), in the HTTP version of the request.
//
// Threads: service thread only.
#pragma once

#include <libwebsockets.h>

#include <string_view>

// Writes status line, the server's headers, Content-Type text/plain,
// Content-Length and `text` in one write, so the whole answer is on its way
// before lws ends the transaction or closes the connection. Returns 1
// (answered) or -1 (it could not be written: hang up).
int write_text_answer(lws* wsi, unsigned int status, std::string_view text);

// The same with one more header (`value` of header `token`), such as
// Retry-After with a 503 or Allow with a 405.
int write_text_answer(lws* wsi, unsigned int status, std::string_view text, lws_token_indexes token,
                      std::string_view value);
