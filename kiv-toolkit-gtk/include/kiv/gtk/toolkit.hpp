#pragma once
// The GTK toolkit run: the libadwaita application, its activation, the main window
// and the hand-over to the piece tree.
#include <adwaita.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "kiv/core/lib.hpp"
#include "kiv/gtk/backend.hpp"

namespace kiv::gtk {

inline constexpr const char* kDefaultAppId = "dev.tolvane.kiv.app";
// A sane upper bound of window sizes read from the environment.
inline constexpr double kMaxWindowSize = kWindowSizeLimit;

class GtkToolkit final : public core::Toolkit {
public:
    std::string_view platform_name() const override { return "linux-gtk"; }
    std::string_view toolkit_name() const override { return "gtk"; }
    std::vector<std::string> system_locales() override;
    void install_hooks() override;
    void run_application(const core::AppConfig& config, core::BoxedPiece root) override;
};

// Makes App::run use the GTK toolkit.
void install();

}  // namespace kiv::gtk

namespace kiv::gtk::toolkit {

// The application id: KIV_APP_ID when valid (empty: none), else the default; an
// invalid id is warned about and replaced by the default.
std::optional<std::string> app_id(const char* env_value);
// GTK's argument list: "kiv", then "--" and the files when there are any.
std::vector<std::string> gtk_arguments(const std::vector<std::string>& files);
// KIV_THEME: "light" → ADW_COLOR_SCHEME_FORCE_LIGHT, "dark" → FORCE_DARK, else none.
std::optional<AdwColorScheme> theme_scheme(const char* env_value);
// A window size that GTK can take: non-finite or non-positive sizes fall back to
// `fallback`, larger ones are clamped to kMaxWindowSize.
core::Size sane_window_size(core::Size size, core::Size fallback);
// The preferred locales from KIV_LOCALE, LANGUAGE, LC_ALL, LC_MESSAGES, LANG.
std::vector<std::string> env_locales();

// The running application (none outside a run).
AdwApplication* application();

// A PNG of the window's current rendering.
core::PngResult capture_window_png(GtkWindow* window);

}  // namespace kiv::gtk::toolkit
