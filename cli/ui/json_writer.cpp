/*
 * Builds JSON text by appending to one string as the calls arrive, with no tree kept. Keys and
 * values first pass through BeforeValue, which puts in the comma where one is due. nonEmpty_ is
 * the stack of open containers: a Begin pushes and an End pops, so an End needs an open Begin
 * before it. Inside an object the caller must give a Key before each value, as nothing here checks
 * it.
 */
#include "cli/ui/json_writer.h"

#include <cstdio>

namespace marovel::ui {

std::string JsonEscape(std::string_view text)
{
    std::string out = "\"";
    for (unsigned char c : text) {
        switch (c) {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\t':
            out += "\\t";
            break;
        default:
            if (c < 0x20) {
                char escaped[8];
                std::snprintf(escaped, sizeof(escaped), "\\u%04x", c);
                out += escaped;
            } else {
                out.push_back(static_cast<char>(c));
            }
        }
    }
    out += "\"";
    return out;
}

void JsonWriter::BeforeValue()
{
    // The comma, if due, went in before the key, so the value after it takes none.
    if (afterKey_) {
        afterKey_ = false;
        return;
    }
    // At the top level there is no container and so no comma. In [1,2] the 1 finds false and sets
    // it to true; the 2 finds true and writes the comma.
    if (!nonEmpty_.empty()) {
        if (nonEmpty_.back()) {
            text_ += ",";
        }
        nonEmpty_.back() = true;
    }
}

JsonWriter& JsonWriter::BeginObject()
{
    BeforeValue();
    text_ += "{";
    nonEmpty_.push_back(false);
    return *this;
}

JsonWriter& JsonWriter::EndObject()
{
    text_ += "}";
    nonEmpty_.pop_back();
    return *this;
}

JsonWriter& JsonWriter::BeginArray()
{
    BeforeValue();
    text_ += "[";
    nonEmpty_.push_back(false);
    return *this;
}

JsonWriter& JsonWriter::EndArray()
{
    text_ += "]";
    nonEmpty_.pop_back();
    return *this;
}

JsonWriter& JsonWriter::Key(std::string_view key)
{
    BeforeValue();
    text_ += JsonEscape(key) + ":";
    afterKey_ = true;
    return *this;
}

JsonWriter& JsonWriter::String(std::string_view value)
{
    BeforeValue();
    text_ += JsonEscape(value);
    return *this;
}

JsonWriter& JsonWriter::Number(uint64_t value)
{
    BeforeValue();
    text_ += std::to_string(value);
    return *this;
}

JsonWriter& JsonWriter::Bool(bool value)
{
    BeforeValue();
    text_ += value ? "true" : "false";
    return *this;
}

JsonWriter& JsonWriter::Null()
{
    BeforeValue();
    text_ += "null";
    return *this;
}

}  // namespace marovel::ui
