// The byte format of key trees, in which the source cache keeps them (source_model/registry.h): a
// magic text, a format number, the module key's identity of its file, then every field of every
// symbol and span of the tree except the lines, numbers as variable-length integers and strings
// length-prefixed. A full name that is the parent's, a dot and the name is not written out.
// Reading validates everything and stops at any damage, with nothing.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "vessik/source_model/symbols.h"

namespace vessik::source_model {

// The key tree under `root` in the byte format.
std::string encode_key_tree(const ModuleKey& root);
// The tree back, with empty lines, or null when the bytes are not a complete, valid tree.
ModuleKeyPtr decode_key_tree(std::string_view bytes);

// The identity at the head of the bytes (the file's path and the digest of the text the tree
// describes), read without the tree; none when the head is not valid.
struct KeyTreeIdentity {
  std::string path;
  std::string content_hash;
};
std::optional<KeyTreeIdentity> peek_key_tree_identity(std::string_view bytes);

// The bytes are a key tree of another format number (an older engine's): a miss, not damage.
bool of_another_format(std::string_view bytes);

// Every field of two spans but their lines is equal (and they are of the same type).
bool same_fields(const SourceSpanBase& a, const SourceSpanBase& b);

}  // namespace vessik::source_model
