#pragma once
// AppConfig: the one record that describes the application and every window the core
// opens (the launch window and any further window share this description).
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "kiv/core/node_id.hpp"

namespace kiv::core {

// The application's own message catalogs: a default locale and the catalogs, kept
// type-erased because the localization package sits above the core.
struct AppCatalogs {
    std::string default_locale;
    std::shared_ptr<const void> catalogs;
};

// Carried and copied with the record; nothing reads it.
struct ExtraText {
    std::uint8_t form = 0;  // 0 or 1
    std::string text;
    bool operator==(const ExtraText&) const = default;
};

struct AppConfig {
    std::string title = "Kiv";
    std::optional<std::string> name;
    std::optional<std::string> version;
    Size default_size{480, 640};
    std::optional<Size> min_size;
    std::optional<Size> extra_size_1;
    std::optional<Size> extra_size_2;
    std::optional<ExtraText> extra_text;
    std::optional<std::string> frame_key;
    std::optional<std::string> window_key;
    std::optional<AppCatalogs> catalogs;
    std::function<std::string()> title_fn;
    bool start_hidden = false;
    bool fit_to_content = false;
    bool decorated = true;
    bool resizable = true;
    std::uint8_t title_bar_style = 0;
    bool dialog = false;
    std::uint8_t window_style = 3;

    static AppConfig defaults() { return AppConfig{}; }

    // Builder setters: replace one field and answer the record.
    AppConfig with_title(std::string v) && { title = std::move(v); return std::move(*this); }
    AppConfig with_name(std::string v) && { name = std::move(v); return std::move(*this); }
    AppConfig with_version(std::string v) && { version = std::move(v); return std::move(*this); }
    AppConfig with_default_size(double w, double h) && { default_size = {w, h}; return std::move(*this); }
    AppConfig with_min_size(double w, double h) && { min_size = Size{w, h}; return std::move(*this); }
    AppConfig with_frame_key(std::string v) && { frame_key = std::move(v); return std::move(*this); }
    AppConfig with_window_key(std::string v) && { window_key = std::move(v); return std::move(*this); }
    AppConfig with_catalogs(AppCatalogs v) && { catalogs = std::move(v); return std::move(*this); }
    AppConfig with_title_fn(std::function<std::string()> f) && { title_fn = std::move(f); return std::move(*this); }
};

}  // namespace kiv::core
