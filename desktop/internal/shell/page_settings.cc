/*
 * Switches off, on the settings object it is given, GPU drawing, media features and the page
 * cache; the caller applies the object to a view.
 */
#include "desktop/internal/shell/page_settings.h"

namespace shell {

void ApplyPageSettings(WebKitSettings* settings) {
  // With this off, a script can open a window only in answer to an action of the user, such as a
  // click.
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_hardware_acceleration_policy(settings,
                                                   WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  webkit_settings_set_enable_2d_canvas_acceleration(settings, FALSE);
  webkit_settings_set_enable_webgl(settings, FALSE);
  webkit_settings_set_enable_webaudio(settings, FALSE);
  webkit_settings_set_enable_media(settings, FALSE);
  webkit_settings_set_enable_media_stream(settings, FALSE);
  webkit_settings_set_enable_mediasource(settings, FALSE);
  webkit_settings_set_enable_encrypted_media(settings, FALSE);
  webkit_settings_set_enable_webrtc(settings, FALSE);
  // One page that is never left: nothing to keep for going back.
  webkit_settings_set_enable_page_cache(settings, FALSE);
}

}  // namespace shell
