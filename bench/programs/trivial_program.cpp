// What a C++ program costs to start and end with the libraries boardsim links (the start-up
// bench's yardstick): it calls one function of each, so that the linker keeps them all.
#include <fmt/format.h>
#include <openssl/evp.h>

#include <pugixml.hpp>
#include <toml++/toml.h>

int main(int argc, char **) {
  if (argc > 99) {
    pugi::xml_document document;
    auto table = toml::parse("a = 1");
    fmt::print("{} {}\n", document.empty(), table.size());
    EVP_MD_CTX_free(EVP_MD_CTX_new());
  }
  return 0;
}
