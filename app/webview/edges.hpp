#pragma once
// Where a press starts a native resize of the undecorated window, and the names the page uses
// for resize directions.
#include <optional>
#include <string_view>

namespace zelv_launcher_lib::webview {

enum class Edge { north_west, north, north_east, west, east, south_west, south, south_east };

// The resize band along the window's edges: 5 logical pixels per whole scale factor. A point in
// one band gives that side, in a top or bottom band and a left or right band the corner between
// them; a window so small that a point lies in opposite bands gives nothing there.
std::optional<Edge> resize_edge(double x, double y, int width, int height, int scale);

// "north", "south", "west", "east", "north-west", "north-east", "south-west", "south-east".
std::optional<Edge> edge_from_name(std::string_view name);

}  // namespace zelv_launcher_lib::webview
