#include "Ovixsystem.h"

#include <openssl/rand.h>

#include <array>
#include <filesystem>
#include <stdexcept>
#include <system_error>

std::string NewGUIDText() {
  std::array<unsigned char, 16> b{};
  if (RAND_bytes(b.data(), static_cast<int>(b.size())) != 1)
    throw std::runtime_error("No random bytes available for a new identifier");
  // Version 4 (random) and the RFC 4122 variant, as a freshly generated GUID carries them. The
  // bytes are taken as the fields in their written order, so the text is the bytes in hex.
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string text;
  text.reserve(32);
  for (unsigned char c : b) {
    text += kHex[c >> 4];
    text += kHex[c & 0x0F];
  }
  return text;
}

std::string ProgramFolder() {
  std::error_code ec;
  const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || exe.empty()) return "./";
  return IncludeTrailingPathDelimiter(exe.parent_path().string());
}

std::string IncludeTrailingPathDelimiter(std::string_view APath) {
  if (APath.empty()) return "./";
  std::string out(APath);
  if (out.back() != PathDelim) out += PathDelim;
  return out;
}

std::string ExtractFilePath(std::string_view AFileName) {
  const std::size_t slash = AFileName.rfind(PathDelim);
  return slash == std::string_view::npos ? std::string() : std::string(AFileName.substr(0, slash + 1));
}

bool ForceDirectories(std::string_view AFolder) {
  if (AFolder.empty()) return true;  // the current folder
  std::error_code ec;
  const std::filesystem::path folder = std::filesystem::absolute(std::filesystem::path(AFolder), ec);
  if (ec) return false;
  std::filesystem::create_directories(folder, ec);
  return std::filesystem::is_directory(folder, ec);
}
