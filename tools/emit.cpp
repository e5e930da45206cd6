#include "tools/emit.h"

#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>

namespace tools {

std::expected<void, std::string> writeArray(const std::filesystem::path& out, std::string_view ns,
                                            std::string_view name,
                                            std::span<const std::uint8_t> bytes,
                                            std::string_view extra) {
  std::ostringstream src;
  src << "// Generated at build time; do not edit.\n"
      << "#include <cstddef>\n#include <cstdint>\n\n"
      << "namespace " << ns << " {\n\n"
      << "extern const std::uint8_t " << name << "[] = {";
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i % 16 == 0) src << "\n   ";
    char hex[8];
    std::snprintf(hex, sizeof hex, " 0x%02x,", bytes[i]);
    src << hex;
  }
  src << "\n};\n"
      << "extern const std::size_t " << name << "_size = " << bytes.size() << ";\n"
      << extra << "\n}  // namespace " << ns << "\n";

  // Write beside the target and rename, so an interrupted build leaves no
  // half-written source that looks up to date.
  auto tmp = out;
  tmp += ".tmp";
  {
    std::ofstream f(tmp, std::ios::binary | std::ios::trunc);
    f << src.str();
    if (!f.flush()) return std::unexpected("cannot write " + tmp.string());
  }
  std::error_code ec;
  std::filesystem::rename(tmp, out, ec);
  if (ec) return std::unexpected("cannot write " + out.string() + ": " + ec.message());
  return {};
}

std::expected<std::string, std::string> readFile(const std::filesystem::path& in) {
  std::ifstream f(in, std::ios::binary);
  if (!f) return std::unexpected("cannot open " + in.string());
  std::string data{std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
  if (f.bad()) return std::unexpected("cannot read " + in.string());
  return data;
}

}  // namespace tools
