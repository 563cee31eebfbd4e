// A small JSON writer for --json output: objects, arrays, strings (escaped
// as RFC 8259 asks), numbers and booleans, written compactly.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace marovel::ui {

class JsonWriter {
public:
    JsonWriter& BeginObject();
    JsonWriter& EndObject();
    JsonWriter& BeginArray();
    JsonWriter& EndArray();
    JsonWriter& Key(std::string_view key);
    JsonWriter& String(std::string_view value);
    JsonWriter& Number(uint64_t value);
    JsonWriter& Bool(bool value);
    JsonWriter& Null();

    // Shorthands for a key and its value.
    JsonWriter& Field(std::string_view key, std::string_view value) { return Key(key).String(value); }
    JsonWriter& Field(std::string_view key, const char* value) { return Key(key).String(value); }
    JsonWriter& Field(std::string_view key, uint64_t value) { return Key(key).Number(value); }
    JsonWriter& Field(std::string_view key, bool value) { return Key(key).Bool(value); }

    const std::string& text() const { return text_; }

private:
    void BeforeValue();
    std::string text_;
    // Per open container: whether it already holds an element.
    std::vector<bool> nonEmpty_;
    bool afterKey_ = false;
};

std::string JsonEscape(std::string_view text);

}  // namespace marovel::ui
