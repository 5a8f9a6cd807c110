/*
 * Maps a pointer position to a resize edge, and a page's direction name to an edge; neither keeps
 * state.
 */
#include "app/webview/edges.hpp"

#include <array>
#include <utility>

namespace zelv_launcher_lib::webview {

std::optional<Edge> resize_edge(double x, double y, int width, int height, int scale) {
    // A scale of zero or less counts as one. With width 800 and scale 2 the band is 10, so x = 795
    // is right and y = 3 is top, giving north_east. With width 8 and scale 1, x = 4 is both left
    // and right and gives nothing.
    const double band = 5.0 * (scale > 0 ? scale : 1);
    const bool left = x < band;
    const bool right = x >= width - band;
    const bool top = y < band;
    const bool bottom = y >= height - band;
    if ((left && right) || (top && bottom)) return std::nullopt;
    if (top) return left ? Edge::north_west : right ? Edge::north_east : Edge::north;
    if (bottom) return left ? Edge::south_west : right ? Edge::south_east : Edge::south;
    if (left) return Edge::west;
    if (right) return Edge::east;
    return std::nullopt;
}

std::optional<Edge> edge_from_name(std::string_view name) {
    static constexpr std::array<std::pair<std::string_view, Edge>, 8> names{{
        {"north", Edge::north},
        {"south", Edge::south},
        {"west", Edge::west},
        {"east", Edge::east},
        {"north-west", Edge::north_west},
        {"north-east", Edge::north_east},
        {"south-west", Edge::south_west},
        {"south-east", Edge::south_east},
    }};
    for (const auto& [text, edge] : names) {
        // Exact, case-sensitive match.
        if (text == name) return edge;
    }
    return std::nullopt;
}

}  // namespace zelv_launcher_lib::webview
