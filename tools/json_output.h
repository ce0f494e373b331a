// The commands' --json output: one JSON document on stdout, its fields in the
// order they are set (so the text is the same from run to run), and the
// conventions every command keeps, so that scripts read them all alike:
// - field names in lower case with '_' between words; a field once
//   documented keeps its name and meaning, new ones are only added;
// - counts and sizes as numbers, times as RFC 3339 text in UTC;
// - a text from outside (a name, a path) as a string; when its bytes are not
//   UTF-8 the string has U+FFFD in their place and FIELD_bytes beside it
//   holds every byte as a number, so nothing is lost;
// - a failure as {"code": "0x80070002", "message": "..."}.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/wide.h"

namespace pelorin::tools {

using Json = nlohmann::ordered_json;

// Sets `object[field]` to `bytes` as the conventions above say (and
// `object[field + "_bytes"]` when they are not UTF-8).
void SetText(Json* object, const std::string& field, std::string_view bytes);

// {"code": "0x...", "message": "..."} of a failure.
Json FailureJson(HRESULT hr);

// "2024-05-01T13:45:10.123456789Z" of a time since 1970-01-01 UTC.
std::string JsonTime(int64_t seconds, uint32_t nanoseconds);

// Writes `document` and a newline to stdout; a failed write fails the
// command.
void PrintJson(const Json& document);

}  // namespace pelorin::tools
