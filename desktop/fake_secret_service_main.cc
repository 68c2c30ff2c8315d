// A scripted Secret Service for the tests of the libsecret store: it owns
// org.freedesktop.secrets on the session bus and holds one locked item per
// entry named on the command line, so that every lookup must unlock.
//
//   fake_secret_service DIR ENTRY=SECRET...
//
// Items answer their properties and GetSecret. The unlock prompt it offers
// answers only when told, by files in DIR:
//   DIR/ready      written once the name is owned
//   DIR/prompted   written while a prompt is up (the Prompt call arrived)
//   DIR/unlock     the user unlocked: the prompt completes, the items open
//   DIR/refuse     the user dismissed the prompt
// A Dismiss from the client completes the prompt as dismissed, as a real
// keyring does, and DIR/dismissed records it.
#include <gio/gio.h>
#include <stdio.h>
#include <unistd.h>

#include <map>
#include <string>

namespace {

// GDBus checks calls against these signatures. OnBus picks the interfaces by position (service 0,
// item 1, prompt 2), so their order must not change.
constexpr char kIntrospection[] = R"(
<node>
  <interface name='org.freedesktop.Secret.Service'>
    <method name='OpenSession'>
      <arg type='s' direction='in'/><arg type='v' direction='in'/>
      <arg type='v' direction='out'/><arg type='o' direction='out'/>
    </method>
    <method name='SearchItems'>
      <arg type='a{ss}' direction='in'/>
      <arg type='ao' direction='out'/><arg type='ao' direction='out'/>
    </method>
    <method name='Unlock'>
      <arg type='ao' direction='in'/>
      <arg type='ao' direction='out'/><arg type='o' direction='out'/>
    </method>
    <method name='GetSecrets'>
      <arg type='ao' direction='in'/><arg type='o' direction='in'/>
      <arg type='a{o(oayays)}' direction='out'/>
    </method>
    <property name='Collections' type='ao' access='read'/>
  </interface>
  <interface name='org.freedesktop.Secret.Item'>
    <method name='GetSecret'>
      <arg type='o' direction='in'/><arg type='(oayays)' direction='out'/>
    </method>
    <property name='Locked' type='b' access='read'/>
    <property name='Attributes' type='a{ss}' access='read'/>
    <property name='Label' type='s' access='read'/>
    <property name='Created' type='t' access='read'/>
    <property name='Modified' type='t' access='read'/>
  </interface>
  <interface name='org.freedesktop.Secret.Prompt'>
    <method name='Prompt'><arg type='s' direction='in'/></method>
    <method name='Dismiss'/>
    <signal name='Completed'><arg type='b'/><arg type='v'/></signal>
  </interface>
</node>)";

constexpr char kServicePath[] = "/org/freedesktop/secrets";
// Handed out by OpenSession and repeated in each secret returned; no object is registered at this
// path.
constexpr char kSessionPath[] = "/org/freedesktop/secrets/session/s1";
constexpr char kPromptPath[] = "/org/freedesktop/secrets/prompt/p1";

struct State {
  std::string dir;
  std::map<std::string, std::string> items;  // item path to secret
  std::map<std::string, std::string> paths;  // entry to item path
  // One lock for all items. Complete clears it and nothing sets it again, so after one unlock the
  // items stay open until the process ends.
  bool locked = true;
  // True from the Prompt call until Complete, which uses it to finish a prompt just once.
  bool prompting = false;
  GDBusConnection* bus = nullptr;
  GDBusNodeInfo* node = nullptr;
};

// Shared by the callbacks without a mutex, because they all run on the main loop's thread.
State g;

std::string InDir(const char* name) { return g.dir + "/" + name; }

// The existence of the file is the whole message; it stays empty.
void Touch(const char* name) {
  if (FILE* f = fopen(InDir(name).c_str(), "w")) fclose(f);
}

bool Exists(const char* name) { return access(InDir(name).c_str(), F_OK) == 0; }

// Every item path, or an empty list that still has the type "ao", which the replies need even when
// there is nothing to name.
GVariant* ItemPaths(bool all) {
  GVariantBuilder b;
  g_variant_builder_init(&b, G_VARIANT_TYPE("ao"));
  if (all) {
    for (const auto& [path, secret] : g.items) g_variant_builder_add(&b, "o", path.c_str());
  }
  return g_variant_builder_end(&b);
}

// Ends the prompt and emits Completed with the dismissed flag and the opened paths. Without a
// prompt up it does nothing, so a late timer or a second answer cannot emit the signal twice.
void Complete(bool dismissed) {
  if (!g.prompting) return;
  g.prompting = false;
  unlink(InDir("prompted").c_str());
  // Opened before the signal goes out, so a client that asks for a secret on receiving it isn't
  // told the items are locked.
  if (!dismissed) g.locked = false;
  GVariant* result = ItemPaths(!dismissed);
  g_dbus_connection_emit_signal(g.bus, nullptr, kPromptPath, "org.freedesktop.Secret.Prompt",
                                "Completed", g_variant_new("(bv)", dismissed, result), nullptr);
  g_dbus_connection_flush_sync(g.bus, nullptr, nullptr);
}

// Checks for the answer files every 20 ms. If both exist, "unlock" wins, because the first
// Complete clears prompting. The files are not deleted, so one left behind answers the next prompt
// at once.
gboolean Poll(gpointer) {
  if (g.prompting && Exists("unlock")) Complete(false);
  if (g.prompting && Exists("refuse")) Complete(true);
  return G_SOURCE_CONTINUE;
}

gboolean LaterDismissed(gpointer) {
  Complete(true);
  return G_SOURCE_REMOVE;
}

// Serves all three interfaces and chooses by method name alone; the object path matters only to
// GetSecret.
void OnServiceCall(GDBusConnection*, const gchar*, const gchar* path, const gchar*,
                   const gchar* method, GVariant* params, GDBusMethodInvocation* call, gpointer) {
  std::string m = method;
  if (m == "OpenSession") {
    const gchar* algorithm = nullptr;
    GVariant* input = nullptr;
    // "&s" borrows the text from params, whereas "v" returns a new reference, so just the input is
    // released.
    g_variant_get(params, "(&sv)", &algorithm, &input);
    g_variant_unref(input);
    // Nothing here can encrypt a secret, so other algorithms get NotSupported, after which a
    // client can ask again for "plain".
    if (std::string(algorithm) != "plain") {
      g_dbus_method_invocation_return_dbus_error(call, "org.freedesktop.DBus.Error.NotSupported",
                                                 "only plain sessions");
      return;
    }
    g_dbus_method_invocation_return_value(
        call, g_variant_new("(vo)", g_variant_new_string(""), kSessionPath));
  } else if (m == "SearchItems") {
    GVariant* attributes = g_variant_get_child_value(params, 0);
    const gchar* entry = nullptr;
    std::string path;
    // The count check keeps operator[] from adding an empty path for an unknown entry. The
    // borrowed entry text is valid only until attributes is released, so the path is copied out
    // first.
    if (g_variant_lookup(attributes, "entry", "&s", &entry) && g.paths.count(entry) != 0) {
      path = g.paths[entry];
    }
    g_variant_unref(attributes);
    GVariantBuilder open, shut;
    g_variant_builder_init(&open, G_VARIANT_TYPE("ao"));
    g_variant_builder_init(&shut, G_VARIANT_TYPE("ao"));
    // The reply has two lists, open items first and locked ones second. A known entry while locked
    // gives ([], [path]); an unknown one gives two empty lists.
    if (!path.empty()) g_variant_builder_add(g.locked ? &shut : &open, "o", path.c_str());
    g_dbus_method_invocation_return_value(call, g_variant_new("(aoao)", &open, &shut));
  } else if (m == "Unlock") {
    if (!g.locked) {
      // The path "/" tells the client that no prompt is needed. The list names all items,
      // whichever ones were asked for.
      g_dbus_method_invocation_return_value(call, g_variant_new("(@aoo)", ItemPaths(true), "/"));
      return;
    }
    // Nothing is open yet, so the list is empty and the client has to call Prompt on the returned
    // path and wait for Completed.
    g_dbus_method_invocation_return_value(call,
                                          g_variant_new("(@aoo)", ItemPaths(false), kPromptPath));
  } else if (m == "GetSecrets") {
    GVariant* asked = g_variant_get_child_value(params, 0);
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE("a{o(oayays)}"));
    GVariantIter it;
    const gchar* path = nullptr;
    g_variant_iter_init(&it, asked);
    while (g_variant_iter_next(&it, "&o", &path)) {
      auto found = g.items.find(path);
      // Unknown or locked items are left out of the reply without an error, unlike in GetSecret
      // below.
      if (found == g.items.end() || g.locked) continue;
      const std::string& secret = found->second;
      // A secret is session, parameters, value and content type. The parameters are empty because
      // a plain session has no cipher.
      g_variant_builder_add(
          &b, "{o(o@ay@ays)}", path, kSessionPath,
          g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, "", 0, 1),
          g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, secret.data(), secret.size(), 1),
          "text/plain");
    }
    g_variant_unref(asked);
    g_dbus_method_invocation_return_value(call, g_variant_new("(a{o(oayays)})", &b));
  } else if (m == "GetSecret") {
    // The path is that of the item object called, as registered by OnBus.
    auto found = g.items.find(path);
    if (found == g.items.end() || g.locked) {
      g_dbus_method_invocation_return_dbus_error(call, "org.freedesktop.Secret.Error.IsLocked",
                                                 "locked");
      return;
    }
    const std::string& secret = found->second;
    g_dbus_method_invocation_return_value(
        call,
        g_variant_new(
            "((o@ay@ays))", kSessionPath, g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, "", 0, 1),
            g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, secret.data(), secret.size(), 1),
            "text/plain"));
  } else if (m == "Prompt") {
    // The call is answered at once; the outcome comes later as Completed, once Poll sees an answer
    // file or the client dismisses.
    g.prompting = true;
    Touch("prompted");
    g_dbus_method_invocation_return_value(call, nullptr);
  } else if (m == "Dismiss") {
    // A real keyring answers at once and completes the prompt once its
    // dialog has closed.
    Touch("dismissed");
    g_dbus_method_invocation_return_value(call, nullptr);
    // The prompt stays up for these 200 ms while Poll keeps running, so an "unlock" file that
    // appears in time still opens the items, and the timer then finds nothing to complete.
    g_timeout_add(200, LaterDismissed, nullptr);
  } else {
    g_dbus_method_invocation_return_dbus_error(call, "org.freedesktop.DBus.Error.UnknownMethod",
                                               method);
  }
}

GVariant* OnGetProperty(GDBusConnection*, const gchar*, const gchar* path, const gchar*,
                        const gchar* name, GError** error, gpointer) {
  std::string n = name;
  if (n == "Collections") return ItemPaths(false);
  if (n == "Locked") return g_variant_new_boolean(g.locked);
  if (n == "Label") return g_variant_new_string("item");
  if (n == "Created" || n == "Modified") return g_variant_new_uint64(0);
  if (n == "Attributes") {
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE("a{ss}"));
    for (const auto& [entry, item] : g.paths) {
      // Looks up the entry name backwards from the item path, since paths maps the other way.
      if (item != path) continue;
      g_variant_builder_add(&b, "{ss}", "application", "varnoc-ai-desktop");
      g_variant_builder_add(&b, "{ss}", "entry", entry.c_str());
      g_variant_builder_add(&b, "{ss}", "xdg:schema", "ai.varnoc.Desktop");
    }
    return g_variant_builder_end(&b);
  }
  // GDBus requires the error to be set whenever a getter returns null.
  g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "%s", name);
  return nullptr;
}

const GDBusInterfaceVTable kVTable = {OnServiceCall, OnGetProperty, nullptr, {}};

// Runs when the bus is connected but before the name is owned, so the objects are already in place
// when a client can first find the service by name.
void OnBus(GDBusConnection* bus, const gchar*, gpointer) {
  g.bus = bus;
  g_dbus_connection_register_object(bus, kServicePath, g.node->interfaces[0], &kVTable, nullptr,
                                    nullptr, nullptr);
  for (const auto& [item, secret] : g.items) {
    g_dbus_connection_register_object(bus, item.c_str(), g.node->interfaces[1], &kVTable, nullptr,
                                      nullptr, nullptr);
  }
  g_dbus_connection_register_object(bus, kPromptPath, g.node->interfaces[2], &kVTable, nullptr,
                                    nullptr, nullptr);
}

// Written last in the start-up, so a test that waits for this file can start its client straight
// away.
void OnName(GDBusConnection*, const gchar*, gpointer) { Touch("ready"); }

// Called when the bus cannot be reached or the name is already taken. Leaving with status 3 makes
// that visible, where otherwise the test would wait for "ready".
void OnLost(GDBusConnection*, const gchar*, gpointer) { _exit(3); }

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: fake_secret_service DIR ENTRY=SECRET...\n");
    return 2;
  }
  g.dir = argv[1];
  for (int i = 2; i < argc; i++) {
    std::string arg = argv[i];
    // Splits at the first '=', so a secret may contain more of them: "a=x=y" as the first entry
    // gives entry "a", secret "x=y" and a path ending in /2. An argument without '=' is skipped.
    size_t eq = arg.find('=');
    if (eq == std::string::npos) continue;
    std::string path = "/org/freedesktop/secrets/collection/login/" + std::to_string(i);
    g.paths[arg.substr(0, eq)] = path;
    g.items[path] = arg.substr(eq + 1);
  }
  // Must be parsed before the main loop runs, because OnBus reads the interfaces from it.
  g.node = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
  g_bus_own_name(G_BUS_TYPE_SESSION, "org.freedesktop.secrets", G_BUS_NAME_OWNER_FLAGS_NONE, OnBus,
                 OnName, OnLost, nullptr, nullptr);
  g_timeout_add(20, Poll, nullptr);
  // Nothing quits this loop; the process runs until it is killed or OnLost ends it.
  g_main_loop_run(g_main_loop_new(nullptr, FALSE));
  return 0;
}
