// The one door to JSON text for the whole plug-in (manifest, IM events, data
// packets, packet notices): jsoncpp values, read and written with "." as the
// decimal separator whatever the process locale, reals written as "%.16g".
#pragma once

#include <json/json.h>

#include <string>

// Parses one JSON text (comments allowed, nothing but white space after the value).
// A malformed number fails like any other malformed text; `errors` gets the reason.
bool JsonRead(const char* begin, const char* end, Json::Value& root, std::string* errors = nullptr);
bool JsonRead(const std::string& text, Json::Value& root, std::string* errors = nullptr);

// The compact form: no white space, members in byte order of their names, one line feed at the end.
std::string JsonWriteCompact(const Json::Value& value);
// The indented form: three blanks per level, short arrays on one line, one line feed at the end.
std::string JsonWriteIndented(const Json::Value& value);
// The log form: one tab per level, an object's or array's opening bracket after a member name on
// a line of its own, short arrays on one line, one line feed at the end.
std::string JsonWriteLogLayout(const Json::Value& value);

// A real number token [begin, end) by the rules of the C locale; false unless it converts whole
// to a finite value.
bool JsonDecodeReal(const char* begin, const char* end, double& value);
// A real as "%.16g" in the C locale ("1", "-0", "1e+20", "2.5e-07").
std::string JsonRealText(double value);
