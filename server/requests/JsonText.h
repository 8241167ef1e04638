#pragma once

// TJSONText writes compact JSON straight into a string: the same bytes, value for value, as
// JSONToStream (Answers.h) makes of the same values built as a TJSON with members in the order
// written, but without building the object model first. Answers that are long or asked for
// often are written this way: building and walking the model, a few allocations per member, was
// the largest part of their making.
//
// The caller writes a well-formed sequence: a key before each member value, no key in an array.

#include <string>
#include <string_view>

namespace ovix {

class TJSONText {
 public:
  TJSONText& BeginObject() { return Open('{'); }
  TJSONText& EndObject() { return Close('}'); }
  TJSONText& BeginArray() { return Open('['); }
  TJSONText& EndArray() { return Close(']'); }
  TJSONText& Key(std::string_view AKey);
  TJSONText& Text(std::string_view AText);
  TJSONText& Number(int AValue);
  TJSONText& Number(double AValue);
  // A whole value that another TJSONText wrote.
  TJSONText& Value(const TJSONText& AValue);
  // A text member, left out when the text is empty (the rule of AddJSONText).
  TJSONText& TextMember(std::string_view AKey, std::string_view AText);

  void Reserve(std::size_t ABytes) { FText.reserve(ABytes); }
  const std::string& Str() const { return FText; }
  std::string Take() { return std::move(FText); }

 private:
  void Separate();
  TJSONText& Open(char ABracket);
  TJSONText& Close(char ABracket);
  std::string FText;
  bool FNeedsComma = false;
  bool FAfterKey = false;
};

}  // namespace ovix
