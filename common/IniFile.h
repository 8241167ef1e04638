#pragma once

// A read-only INI file with the rules of the Windows profile functions, which the configuration
// files were written for:
//  - section and key names match without regard to ASCII letter case;
//  - the first occurrence of a key in a section wins (a section written twice is searched in
//    file order);
//  - blanks around names and values are dropped, and a value wholly in double quotes loses them;
//  - a line whose first non-blank character is ";" is a comment, while ";" inside a value is part
//    of the value;
//  - integers are decimal, or hexadecimal after "$" or "0x"; anything else gives the default.
// The file may be UTF-8 with or without a byte order mark, or UTF-16 (little or big endian) with
// one, as Windows editors save it; a file that is not valid UTF-8 is read in the system's code
// page (Windows' ANSI code page; elsewhere its bytes are kept). Texts come out as UTF-8.
// The whole file is read once by the constructor; a missing or unreadable file reads as empty.
// After construction the object is immutable and may be read from any thread.

#include <string>
#include <string_view>
#include <vector>

namespace ovix {

// A section and key name, as written or as asked for.
// How the file's text was written.
enum TIniEncoding {
  ieUTF8,      // UTF-8 without a byte order mark, plain ASCII included
  ieUTF8BOM,   // UTF-8 after its byte order mark
  ieUTF16LE,   // UTF-16, little endian, after its byte order mark
  ieUTF16BE,   // UTF-16, big endian, after its byte order mark
  ieCodePage,  // not valid UTF-8: read in the system's code page
};

struct TIniName {
  std::string Section;
  std::string Key;
};

class TIniFile {
 public:
  // AAsked, when given, receives every section and key name that a Read or ValueExists call
  // asks for, once each, in the order first asked: the configuration collects the names it
  // knows this way, so that no second list of them can fall out of step. It must outlive the
  // object, and the object is then no longer safe to read from several threads.
  explicit TIniFile(const std::string& AFileName, std::vector<TIniName>* AAsked = nullptr);

  const std::string& FileName() const { return FFileName; }
  bool Exists() const { return FExists; }
  TIniEncoding Encoding() const { return FEncoding; }

  // The section lines of the file, each once (the first spelling), in file order; sections
  // without keys included.
  const std::vector<std::string>& Sections() const { return FSections; }
  // Every key line of the file with its section, in file order.
  std::vector<TIniName> Keys() const;

  // The value as written (quotes removed); ADefault when the key is absent. A key present with
  // an empty value gives the empty text.
  std::string ReadString(std::string_view ASection, std::string_view AKey,
                         std::string_view ADefault) const;
  int ReadInteger(std::string_view ASection, std::string_view AKey, int ADefault) const;
  bool ValueExists(std::string_view ASection, std::string_view AKey) const;

  // The integer rule on its own: decimal with optional sign, or "$"/"0x" hexadecimal, within the
  // 32-bit range.
  static bool TryParseInteger(std::string_view AText, int& AValue);

 private:
  struct TEntry {
    std::string Section;
    std::string Key;
    std::string Value;
  };
  const TEntry* Find(std::string_view ASection, std::string_view AKey) const;

  std::string FFileName;
  bool FExists = false;
  TIniEncoding FEncoding = ieUTF8;
  std::vector<TEntry> FEntries;
  std::vector<std::string> FSections;
  std::vector<TIniName>* FAsked;
};

// The text of a file's bytes as UTF-8, by the rules above; AEncoding receives what was found.
std::string DecodeIniText(std::string_view ABytes, TIniEncoding& AEncoding);
// "UTF-8", "UTF-16 LE with byte order mark", ...: for reports.
std::string IniEncodingName(TIniEncoding AEncoding);

// A list value split as delimited text: items end at ADelimiter and, outside double quotes, at
// blanks and control characters; a quoted item keeps its blanks and loses its quotes ("" inside
// quotes is one quote). Empty items are dropped.
std::vector<std::string> SplitDelimitedText(std::string_view AText, char ADelimiter = ';');

}  // namespace ovix
