#pragma once
// The picture handlers: the slate picture (see, replace, reset) and the
// feeds' thumbnails.
// Each answers a complete response; errors go through ApiError. What reads,
// writes or removes a picture file runs on the blocking pool.

#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "server/app_state.hpp"
#include "server/http_message.hpp"

namespace vantorelle {

boost::asio::awaitable<HttpResponse> get_slate_image(AppState state);
boost::asio::awaitable<HttpResponse> post_slate_image(AppState state, HttpRequest request);
boost::asio::awaitable<HttpResponse> delete_slate_image(AppState state);
boost::asio::awaitable<HttpResponse> get_thumbnail(AppState state, std::string id);
// The Content-Type of a slate picture, from its first bytes.
std::string_view sniff_image_type(std::string_view bytes);
// 1 to 256 ASCII letters, digits, "-" and "_".
bool is_thumbnail_id(std::string_view id);

}  // namespace vantorelle
