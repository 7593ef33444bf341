// Build-time tool: writes a C++ source holding the given files as byte arrays, with their paths
// relative to a root and their modification times, so the pages travel inside the executable.
//
//   embed_files OUT.cpp ROOT FILE...
#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: embed_files OUT.cpp ROOT FILE...\n");
    return 2;
  }
  std::string root = argv[2];
  if (!root.empty() && root.back() != '/') root += '/';
  std::string out = "// Generated at build time from the page tree. Do not edit.\n"
                    "#include \"shell/embedded_pages.h\"\n\nnamespace velloran::shell {\nnamespace {\n";
  std::string table;
  for (int i = 3; i < argc; ++i) {
    const std::string path = argv[i];
    std::ifstream in(path, std::ios::binary);
    if (!in) {
      std::fprintf(stderr, "embed_files: cannot read %s\n", path.c_str());
      return 1;
    }
    std::vector<unsigned char> bytes((std::istreambuf_iterator<char>(in)), {});
    struct stat sb {};
    ::stat(path.c_str(), &sb);
    std::string rel = path.rfind(root, 0) == 0 ? path.substr(root.size()) : path;
    const std::string name = "f" + std::to_string(i);
    out += "const unsigned char " + name + "[] = {";
    for (size_t k = 0; k < bytes.size(); ++k) {
      if (k % 24 == 0) out += "\n";
      out += std::to_string(bytes[k]) + ",";
    }
    out += "0};\n";
    std::string escaped;
    for (char c : rel) {
      if (c == '"' || c == '\\') escaped += '\\';
      escaped += c;
    }
    table += "    {\"" + escaped + "\", std::string_view(reinterpret_cast<const char*>(" + name +
             "), " + std::to_string(bytes.size()) + "), " + std::to_string(sb.st_mtim.tv_sec) +
             "},\n";
  }
  out += "const EmbeddedFile kFiles[] = {\n" + table + "};\n}  // namespace\n\n";
  out += "std::span<const EmbeddedFile> embeddedPages() { return kFiles; }\n\n}  // namespace velloran::shell\n";
  std::ofstream o(argv[1], std::ios::binary | std::ios::trunc);
  o << out;
  return o ? 0 : 1;
}
