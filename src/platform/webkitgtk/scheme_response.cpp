/*
 * Builds a WebKit scheme response around the body without copying it. The string is moved to the
 * heap, wrapped in GBytes whose free function deletes it, and read through a memory stream. The
 * response gets the status with its reason phrase, the content type and the headers before the
 * request is finished.
 */
#include "platform/webkitgtk/scheme_response.h"

#include <libsoup/soup.h>

#include "platform/glib/holders.h"

namespace velmar::platform::webkitgtk {

void finish_scheme_request(WebKitURISchemeRequest* request, std::string body, int status,
                           const std::string& content_type, const SchemeHeaders& headers) {
  // The heap string lives until GLib drops the last reference to the bytes, which the stream and
  // response can still hold after this function returns.
  auto* owned = new std::string(std::move(body));
  const gsize size = owned->size();
  const glib::GBytesPtr bytes(g_bytes_new_with_free_func(
      owned->data(), size, [](gpointer text) { delete static_cast<std::string*>(text); }, owned));
  const auto stream =
      glib::GObjectPtr<GInputStream>::adopt(g_memory_input_stream_new_from_bytes(bytes.get()));
  const auto response = glib::GObjectPtr<WebKitURISchemeResponse>::adopt(
      webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(size)));
  webkit_uri_scheme_response_set_status(response.get(), static_cast<guint>(status),
                                        soup_status_get_phrase(static_cast<guint>(status)));
  webkit_uri_scheme_response_set_content_type(response.get(), content_type.c_str());
  // The response takes the headers over.
  SoupMessageHeaders* soup_headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (const auto& [name, value] : headers) {
    soup_message_headers_append(soup_headers, name.c_str(), value.c_str());
  }
  webkit_uri_scheme_response_set_http_headers(response.get(), soup_headers);
  webkit_uri_scheme_request_finish_with_response(request, response.get());
}

}  // namespace velmar::platform::webkitgtk
