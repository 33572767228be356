/*
 * Maps text to booleans and state words by comparing it with fixed word lists. The strict parser
 * gives no value for an unknown word, whereas the query reader takes it as true and the state
 * mapping as "created".
 */
#include "Utilities/Server/MobyBool.hpp"

#include <cctype>

namespace keelbridge {

std::optional<bool> MobyBool::parse(std::string_view text) {
  if (text == "1" || text == "t" || text == "T" || text == "TRUE" || text == "true" || text == "True") return true;
  if (text == "0" || text == "f" || text == "F" || text == "FALSE" || text == "false" || text == "False") return false;
  return std::nullopt;
}

bool MobyBool::queryValue(const std::optional<std::string>& text) {
  std::string_view view = text ? std::string_view(*text) : std::string_view();
  auto isSpace = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
  while (!view.empty() && isSpace(view.front())) view.remove_prefix(1);
  while (!view.empty() && isSpace(view.back())) view.remove_suffix(1);
  std::string lowered;
  // " FALSE " has become "false" by the end and gives false; "f" is not in the list below and
  // gives true, unlike in parse().
  for (char c : view) lowered += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return !(lowered.empty() || lowered == "0" || lowered == "no" || lowered == "false" || lowered == "none");
}

std::string_view MobyContainerStatus::toMobyState(std::string_view hostStatus) {
  if (hostStatus == "running") return "running";
  if (hostStatus == "stopped" || hostStatus == "stopping") return "exited";
  return "created";
}

}  // namespace keelbridge
