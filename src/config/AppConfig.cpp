#include "config/AppConfig.h"

ConfigParseResult parseAppConfig(int, const char* const[]) {
    ConfigParseResult result;
    config::detail::applyDefaultFeeds(result.config);
    return result;
}
std::optional<FeedKind> parseFeedKind(std::string_view) { return std::nullopt; }
std::optional<PresentModeConfig> parsePresentMode(std::string_view) { return std::nullopt; }
std::string_view feedKindName(FeedKind) { return "nosignal"; }
void printUsage(const char*) {}
bool applyConfigFile(AppConfig&, const char*, std::string& error) {
    error = "failed to open config file";
    return false;
}

namespace config::detail {
bool parseUint32(const char*, uint32_t&) { return false; }
bool parseFeedIndex(const char*, uint32_t, uint32_t&) { return false; }
bool parseGrid(std::string_view, uint32_t&, uint32_t&) { return false; }
uint32_t feedCount(const AppConfig& config) { return config.gridCols * config.gridRows; }
void applyDefaultFeeds(AppConfig& config) { config.feeds.assign(feedCount(config), FeedConfig{}); }
void resizeFeedsForGrid(AppConfig& config) { config.feeds.resize(feedCount(config)); }
std::optional<JsonValue> JsonParser::parse() { return std::nullopt; }
const JsonValue* objectField(const Object&, const char*) { return nullptr; }
const std::string* jsonString(const JsonValue*) { return nullptr; }
bool jsonUint32(const JsonValue*, uint32_t&) { return false; }
bool jsonBool(const JsonValue*, bool&) { return false; }
const Array* jsonArray(const JsonValue*) { return nullptr; }
} // namespace config::detail
