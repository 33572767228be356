/*
 * Keeps fields in insertion order and finds them by a linear scan through namesEqual(). The views
 * that get() and all() return point into the stored strings, so a later change to the list can
 * leave them dangling.
 */
#include "Http/Headers.hpp"

#include <algorithm>

namespace keelbridge::Http {

// Folds ASCII letters only, independent of the locale; the size check first keeps b[i] in range.
bool Headers::namesEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::optional<std::string_view> Headers::get(std::string_view name) const {
  for (const auto& [key, value] : fields_)
    if (namesEqual(key, name)) return std::string_view(value);
  return std::nullopt;
}

std::vector<std::string_view> Headers::all(std::string_view name) const {
  std::vector<std::string_view> values;
  for (const auto& [key, value] : fields_)
    if (namesEqual(key, name)) values.emplace_back(value);
  return values;
}

void Headers::set(std::string_view name, std::string_view value) {
  auto it = std::find_if(fields_.begin(), fields_.end(), [&](const Field& f) { return namesEqual(f.first, name); });
  if (it == fields_.end()) {
    fields_.emplace_back(std::string(name), std::string(value));
    return;
  }
  // The first match keeps its place and later ones go: setting B in A, B, C, b leaves A, B, C.
  it->second = std::string(value);
  fields_.erase(std::remove_if(std::next(it), fields_.end(), [&](const Field& f) { return namesEqual(f.first, name); }),
                fields_.end());
}

void Headers::add(std::string_view name, std::string_view value) { fields_.emplace_back(std::string(name), std::string(value)); }

// Erases every match, and does nothing when the name is absent.
void Headers::remove(std::string_view name) {
  fields_.erase(std::remove_if(fields_.begin(), fields_.end(), [&](const Field& f) { return namesEqual(f.first, name); }),
                fields_.end());
}

}  // namespace keelbridge::Http
