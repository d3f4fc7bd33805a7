/*
 * Answers WebKitGTK's permission-request signal for a web view. The handler reads the view's
 * address, maps the request object to a Kind and puts both to on_permission_request, which touches
 * no WebKit object. The Decision then becomes an allow, a deny or an unhandled signal. Nothing is
 * remembered between requests.
 */
#include "permissions.h"

#include <webkit2/webkit2.h>

#include "navigation.h"

namespace tavrin::shell::permissions {

Decision on_permission_request(std::optional<std::string_view> currentUri, Kind kind) {
  // Without an address there is no origin to compare, so even a microphone request gets no grant.
  if (!currentUri) return Decision::Default;
  if (kind != Kind::Microphone && kind != Kind::Camera && kind != Kind::DisplayCapture) return Decision::Default;
  auto url = url::Url::parse(*currentUri);
  if (url && navigation::is_app_origin_in(*url, false)) return Decision::Grant;
  return Decision::Default;
}

namespace {

// A Kind names one device, so a request for audio and video returns Microphone and sets `both`,
// which tells the caller to ask again for the camera.
Kind kindOf(WebKitPermissionRequest* request, bool& both) {
  both = false;
  if (WEBKIT_IS_USER_MEDIA_PERMISSION_REQUEST(request)) {
    auto* media = WEBKIT_USER_MEDIA_PERMISSION_REQUEST(request);
    bool audio = webkit_user_media_permission_is_for_audio_device(media);
    bool video = webkit_user_media_permission_is_for_video_device(media);
    both = audio && video;
    // A user media request for neither an audio nor a video device is taken as display capture.
    return audio ? Kind::Microphone : video ? Kind::Camera : Kind::DisplayCapture;
  }
  if (WEBKIT_IS_GEOLOCATION_PERMISSION_REQUEST(request)) return Kind::Geolocation;
  if (WEBKIT_IS_NOTIFICATION_PERMISSION_REQUEST(request)) return Kind::Notifications;
  if (WEBKIT_IS_POINTER_LOCK_PERMISSION_REQUEST(request)) return Kind::PointerLock;
  return Kind::Other;
}

gboolean onPermissionRequest(WebKitWebView* view, WebKitPermissionRequest* request, gpointer) {
  const char* uri = webkit_web_view_get_uri(view);
  std::optional<std::string_view> current;
  // Building a string_view from a null pointer is undefined, so a null address stays an empty
  // optional.
  if (uri != nullptr) current = uri;
  bool both = false;
  Kind kind = kindOf(request, both);
  Decision decision = on_permission_request(current, kind);
  // Audio and video together: the microphone is asked first, and unless refused the camera decides.
  if (both && decision != Decision::Deny) decision = on_permission_request(current, Kind::Camera);
  // TRUE ends the signal's emission as handled; FALSE lets it go on to the default handler.
  switch (decision) {
    case Decision::Grant:
      webkit_permission_request_allow(request);
      return TRUE;
    case Decision::Deny:
      webkit_permission_request_deny(request);
      return TRUE;
    case Decision::Default:
      return FALSE;
  }
  return FALSE;
}

}  // namespace

void attach(WebKitWebView* view) { g_signal_connect(view, "permission-request", G_CALLBACK(onPermissionRequest), nullptr); }

}  // namespace tavrin::shell::permissions
