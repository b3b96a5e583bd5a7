// fake-secret-service --address BUS --log FILE [--default none|unlocked|locked] [--stall]
//
// A stand-in for the desktop's Secret Service (org.freedesktop.secrets, the freedesktop.org Secret
// Service API) on a private session bus, for the keyring tests. It keeps one keyring, "login", in
// memory, answers the calls libsecret makes (plain sessions only) and writes one line per call it
// receives to FILE ("Interface.Method /path", or "Get Interface.Property /path" for property reads),
// so a test can see whether, and how, the program asked it anything.
//
// What would show a desktop prompt (creating a keyring, unlocking one, storing into a locked one)
// returns a prompt object whose prompt is never answered, like a user who walks away; only Dismiss
// ends it. --default none starts without a keyring (no default alias), locked with the keyring
// locked. SIGUSR1 locks the keyring, SIGUSR2 unlocks it, SIGTERM ends the program. --stall leaves
// every call to the service object unanswered (a service that hangs). Prints "ready" on standard
// output once it owns its name.

#ifdef CORVANE_HAVE_LIBSECRET

#include <gio/gio.h>
#include <glib-unix.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace {

// Paths hang off these two roots: sessions and prompts are direct children of kRoot ("/session1",
// "/prompt1"), items are children of kCollection ("/item1"). on_introspect picks the interface
// from that last element, so the naming has to change in both places together.
constexpr const char* kRoot = "/org/freedesktop/secrets";
constexpr const char* kCollection = "/org/freedesktop/secrets/collection/login";

// GDBus learns from this text which methods, argument types and properties exist. The reply a
// handler builds has to fit the out arguments declared here: Unlock, for instance, declares ao and
// o, and service_call answers it with "(@ao@o)".
const char* kXml = R"xml(<node>
 <interface name="org.freedesktop.Secret.Service">
  <method name="OpenSession"><arg type="s" direction="in"/><arg type="v" direction="in"/>
   <arg type="v" direction="out"/><arg type="o" direction="out"/></method>
  <method name="CreateCollection"><arg type="a{sv}" direction="in"/><arg type="s" direction="in"/>
   <arg type="o" direction="out"/><arg type="o" direction="out"/></method>
  <method name="SearchItems"><arg type="a{ss}" direction="in"/><arg type="ao" direction="out"/>
   <arg type="ao" direction="out"/></method>
  <method name="Unlock"><arg type="ao" direction="in"/><arg type="ao" direction="out"/><arg type="o" direction="out"/></method>
  <method name="Lock"><arg type="ao" direction="in"/><arg type="ao" direction="out"/><arg type="o" direction="out"/></method>
  <method name="GetSecrets"><arg type="ao" direction="in"/><arg type="o" direction="in"/>
   <arg type="a{o(oayays)}" direction="out"/></method>
  <method name="ReadAlias"><arg type="s" direction="in"/><arg type="o" direction="out"/></method>
  <method name="SetAlias"><arg type="s" direction="in"/><arg type="o" direction="in"/></method>
  <property name="Collections" type="ao" access="read"/>
 </interface>
 <interface name="org.freedesktop.Secret.Collection">
  <method name="Delete"><arg type="o" direction="out"/></method>
  <method name="SearchItems"><arg type="a{ss}" direction="in"/><arg type="ao" direction="out"/></method>
  <method name="CreateItem"><arg type="a{sv}" direction="in"/><arg type="(oayays)" direction="in"/>
   <arg type="b" direction="in"/><arg type="o" direction="out"/><arg type="o" direction="out"/></method>
  <property name="Items" type="ao" access="read"/>
  <property name="Label" type="s" access="read"/>
  <property name="Locked" type="b" access="read"/>
  <property name="Created" type="t" access="read"/>
  <property name="Modified" type="t" access="read"/>
 </interface>
 <interface name="org.freedesktop.Secret.Item">
  <method name="Delete"><arg type="o" direction="out"/></method>
  <method name="GetSecret"><arg type="o" direction="in"/><arg type="(oayays)" direction="out"/></method>
  <method name="SetSecret"><arg type="(oayays)" direction="in"/></method>
  <property name="Locked" type="b" access="read"/>
  <property name="Attributes" type="a{ss}" access="read"/>
  <property name="Label" type="s" access="read"/>
  <property name="Created" type="t" access="read"/>
  <property name="Modified" type="t" access="read"/>
 </interface>
 <interface name="org.freedesktop.Secret.Session"><method name="Close"/></interface>
 <interface name="org.freedesktop.Secret.Prompt">
  <method name="Prompt"><arg type="s" direction="in"/></method>
  <method name="Dismiss"/>
  <signal name="Completed"><arg type="b"/><arg type="v"/></signal>
 </interface>
</node>)xml";

// The secret is held as raw bytes with a length, so zero bytes inside it survive. The object path
// is not repeated here because it is the key in State::items.
struct Item {
  std::map<std::string, std::string> attributes;
  std::string label;
  std::string secret;
  std::string content_type;
};

// One global, because plain GLib callbacks and lambdas without captures all have to reach it.
// Method calls, property reads and signals are dispatched from the same main loop, so nothing here
// is locked.
struct State {
  GDBusConnection* bus = nullptr;
  GDBusNodeInfo* info = nullptr;
  GMainLoop* loop = nullptr;
  FILE* log = nullptr;
  // False changes only what ReadAlias and Collections report; the keyring object itself stays
  // registered under its path.
  bool has_keyring = true;
  // One flag covers the keyring and its items; there is no lock state per item.
  bool locked = false;
  bool stall = false;
  std::map<std::string, Item> items;  // by object path
  // These only count up, so the path of a deleted item is not handed out again.
  int next_item = 1, next_session = 1, next_prompt = 1;
  std::vector<GDBusMethodInvocation*> unanswered;  // --stall
} g;

// Flushes after each line so that a test can read the log while the program is still running.
void record(const std::string& line) {
  std::fprintf(g.log, "%s\n", line.c_str());
  std::fflush(g.log);
}

// Nothing about the prompt is stored. The path alone is enough, since on_introspect treats a child
// of kRoot that does not begin with "session" as a prompt.
std::string new_prompt() {
  return std::string(kRoot) + "/prompt" + std::to_string(g.next_prompt++);
}

// True when the item has at least the wanted attributes. An item with {a=1, b=2} matches {a=1} but
// not {a=1, c=3}, and an empty `wanted` matches every item.
bool matches(const Item& item, GVariant* wanted) {
  GVariantIter it;
  const char *k, *v;
  g_variant_iter_init(&it, wanted);
  // The & in the format borrows the strings from `wanted`, so k and v must be neither freed nor
  // kept longer than it.
  while (g_variant_iter_next(&it, "{&s&s}", &k, &v)) {
    auto found = item.attributes.find(k);
    if (found == item.attributes.end() || found->second != v) return false;
  }
  return true;
}

// Returns a floating variant whose reference the enclosing "@ao" takes over, so callers do not
// unref it. The builder is given its type, so an empty list is still a valid ao.
GVariant* paths(const std::vector<std::string>& list) {
  GVariantBuilder b;
  g_variant_builder_init(&b, G_VARIANT_TYPE("ao"));
  for (const auto& p : list) g_variant_builder_add(&b, "o", p.c_str());
  return g_variant_builder_end(&b);
}

// The variant gets its own copy of the bytes, so the argument may be a temporary.
GVariant* bytes(const std::string& s) {
  return g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, s.data(), s.size(), 1);
}

// The layout is session path, parameters, value, content type. CreateItem reads the same struct by
// position: child 2 is the value, child 3 the content type.
GVariant* secret_struct(const std::string& session, const Item& item) {
  return g_variant_new("(o@ay@ays)", session.c_str(), bytes(""), bytes(item.secret),
                       item.content_type.c_str());
}

// Ignores the lock and leaves that to the caller. Paths come out in the string order of the map,
// where item10 stands before item2.
std::vector<std::string> matching(GVariant* attributes) {
  std::vector<std::string> out;
  for (const auto& [path, item] : g.items)
    if (matches(item, attributes)) out.push_back(path);
  return out;
}

// Each branch has to finish the invocation exactly once, or the client waits until its own
// timeout; only the stall branch leaves it open.
void service_call(const std::string& method, GVariant* params, GDBusMethodInvocation* inv) {
  // on_call has already logged the call, so a stalled one still shows in the log. Calls to other
  // interfaces and property reads are answered as usual.
  if (g.stall) {
    g.unanswered.push_back(G_DBUS_METHOD_INVOCATION(g_object_ref(inv)));
    return;
  }
  if (method == "OpenSession") {
    const char* algorithm = nullptr;
    GVariant* input = nullptr;
    // The name is borrowed from params, but "v" hands over a new reference, which has to be
    // released even though the input is not used.
    g_variant_get(params, "(&sv)", &algorithm, &input);
    g_variant_unref(input);
    if (std::strcmp(algorithm, "plain") != 0) {
      g_dbus_method_invocation_return_dbus_error(inv, "org.freedesktop.DBus.Error.NotSupported",
                                                 "only plain sessions");
      return;
    }
    // Sessions are not tracked. The number only makes the path unique, and GetSecret and
    // GetSecrets put whatever session path the caller names into their reply.
    const std::string session = std::string(kRoot) + "/session" + std::to_string(g.next_session++);
    g_dbus_method_invocation_return_value(inv,
                                          g_variant_new("(vo)", g_variant_new_string(""), session.c_str()));
  } else if (method == "CreateCollection") {
    // "/" stands for no object: no collection exists yet, and the client is told to run the prompt
    // first.
    g_dbus_method_invocation_return_value(inv, g_variant_new("(oo)", "/", new_prompt().c_str()));
  } else if (method == "SearchItems") {
    GVariant* attributes = g_variant_get_child_value(params, 0);
    std::vector<std::string> found = matching(attributes);
    g_variant_unref(attributes);
    std::vector<std::string> none;
    // Unlocked paths go first, locked ones second. With one match, item1, the reply is ([item1],
    // []) while unlocked and ([], [item1]) while locked.
    g_dbus_method_invocation_return_value(
        inv, g_variant_new("(@ao@ao)", paths(g.locked ? none : found), paths(g.locked ? found : none)));
  } else if (method == "Unlock" || method == "Lock") {
    GVariant* objects = g_variant_get_child_value(params, 0);
    // Lock completes at once, and so does Unlock when nothing is locked; both then return the
    // requested paths and "/" for no prompt. Unlock on a locked keyring returns an empty list and
    // a prompt path and leaves the flag set. While the program runs, only SIGUSR2 clears it.
    const bool done = method == "Lock" || !g.locked;
    if (method == "Lock") g.locked = true;
    // The string from new_prompt() lives until this statement ends, long enough for c_str(). "@ao"
    // adds its own reference to `objects`, so the unref below is still needed.
    g_dbus_method_invocation_return_value(
        inv, g_variant_new("(@ao@o)", done ? objects : paths({}),
                           g_variant_new_object_path(done ? "/" : new_prompt().c_str())));
    g_variant_unref(objects);
  } else if (method == "GetSecrets") {
    GVariant* wanted = g_variant_get_child_value(params, 0);
    const char* session = nullptr;
    g_variant_get_child(params, 1, "&o", &session);
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE("a{o(oayays)}"));
    GVariantIter it;
    const char* path;
    g_variant_iter_init(&it, wanted);
    // Unknown paths, and all paths while the keyring is locked, are left out instead of raising an
    // error, so the map can be smaller than the request or empty.
    while (g_variant_iter_next(&it, "&o", &path)) {
      auto item = g.items.find(path);
      if (item != g.items.end() && !g.locked)
        g_variant_builder_add(&b, "{o@(oayays)}", path, secret_struct(session, item->second));
    }
    g_variant_unref(wanted);
    g_dbus_method_invocation_return_value(inv, g_variant_new("(@a{o(oayays)})", g_variant_builder_end(&b)));
  } else if (method == "ReadAlias") {
    const char* name = nullptr;
    g_variant_get(params, "(&s)", &name);
    // Without a keyring even "login" is unknown, and "/" then says that the alias points to
    // nothing.
    const bool known =
        g.has_keyring && (std::strcmp(name, "default") == 0 || std::strcmp(name, "login") == 0);
    g_dbus_method_invocation_return_value(inv, g_variant_new("(o)", known ? kCollection : "/"));
  } else {
    g_dbus_method_invocation_return_value(inv, nullptr);
  }
}

// SearchItems on the keyring returns a single list whatever the lock state, unlike the service's
// method of the same name.
void collection_call(const std::string& method, GVariant* params, GDBusMethodInvocation* inv) {
  if (method == "SearchItems") {
    GVariant* attributes = g_variant_get_child_value(params, 0);
    std::vector<std::string> found = matching(attributes);
    g_variant_unref(attributes);
    g_dbus_method_invocation_return_value(inv, g_variant_new("(@ao)", paths(found)));
  } else if (method == "CreateItem") {
    // No item is made and the secret in the request is dropped, so the client has to send it again
    // once the keyring is unlocked.
    if (g.locked) {
      g_dbus_method_invocation_return_value(inv, g_variant_new("(oo)", "/", new_prompt().c_str()));
      return;
    }
    GVariant* properties = g_variant_get_child_value(params, 0);
    GVariant* secret = g_variant_get_child_value(params, 1);
    gboolean replace = FALSE;
    g_variant_get_child(params, 2, "b", &replace);
    Item item;
    // The lookup gives null when the property is missing or has another type. Label and attributes
    // then stay empty and the item is stored all the same.
    GVariant* label =
        g_variant_lookup_value(properties, "org.freedesktop.Secret.Item.Label", G_VARIANT_TYPE_STRING);
    if (label) {
      item.label = g_variant_get_string(label, nullptr);
      g_variant_unref(label);
    }
    if (GVariant* attributes = g_variant_lookup_value(properties, "org.freedesktop.Secret.Item.Attributes",
                                                      G_VARIANT_TYPE("a{ss}"))) {
      GVariantIter it;
      const char *k, *v;
      g_variant_iter_init(&it, attributes);
      while (g_variant_iter_next(&it, "{&s&s}", &k, &v)) item.attributes[k] = v;
      g_variant_unref(attributes);
    }
    GVariant* value = g_variant_get_child_value(secret, 2);
    gsize n = 0;
    const char* data = static_cast<const char*>(g_variant_get_fixed_array(value, &n, 1));
    // The value has no terminator and may contain zero bytes, hence the explicit length. The copy
    // has to come before the unref, as `data` points into `value`.
    item.secret.assign(data, n);
    g_variant_unref(value);
    const char* type = nullptr;
    g_variant_get_child(secret, 3, "&s", &type);
    item.content_type = type;
    g_variant_unref(secret);
    g_variant_unref(properties);
    std::string path;
    // Replacing needs equal attribute sets, not a subset as in matches(): {a=1} does not replace
    // an item stored with {a=1, b=2}. If several items are equal, the last one in path order is
    // taken.
    for (const auto& [p, existing] : g.items)
      if (replace && existing.attributes == item.attributes) path = p;
    // The counter moves only for a new item; a replaced one keeps its path while its label, secret
    // and content type are all overwritten.
    if (path.empty()) path = std::string(kCollection) + "/item" + std::to_string(g.next_item++);
    g.items[path] = std::move(item);
    g_dbus_method_invocation_return_value(inv, g_variant_new("(oo)", path.c_str(), "/"));
  } else {
    g_dbus_method_invocation_return_value(inv, g_variant_new("(o)", "/"));
  }
}

// The lookup has to come first because on_introspect offers the Item interface for every child of
// the keyring, whether an item is stored there or not.
void item_call(const std::string& path, const std::string& method, GVariant* params,
               GDBusMethodInvocation* inv) {
  auto item = g.items.find(path);
  if (item == g.items.end()) {
    g_dbus_method_invocation_return_dbus_error(inv, "org.freedesktop.Secret.Error.NoSuchObject",
                                               "no such item");
    return;
  }
  if (method == "GetSecret") {
    // Asking for one locked secret is an error, whereas GetSecrets on the service just leaves it
    // out.
    if (g.locked) {
      g_dbus_method_invocation_return_dbus_error(inv, "org.freedesktop.Secret.Error.IsLocked", "locked");
      return;
    }
    const char* session = nullptr;
    g_variant_get(params, "(&o)", &session);
    g_dbus_method_invocation_return_value(inv,
                                          g_variant_new("(@(oayays))", secret_struct(session, item->second)));
  } else if (method == "Delete") {
    g.items.erase(item);
    g_dbus_method_invocation_return_value(inv, g_variant_new("(o)", "/"));
  } else {
    g_dbus_method_invocation_return_value(inv, nullptr);
  }
}

// Each call is acknowledged at once; the outcome travels only in the Completed signal, whose TRUE
// means dismissed. After Prompt the client therefore keeps waiting for that signal.
void prompt_call(const std::string& path, const std::string& method, GDBusMethodInvocation* inv) {
  g_dbus_method_invocation_return_value(inv, nullptr);
  // Prompt: the user never answers. Dismiss: the prompt ends, dismissed.
  if (method == "Dismiss")
    g_dbus_connection_emit_signal(g.bus, nullptr, path.c_str(), "org.freedesktop.Secret.Prompt", "Completed",
                                  g_variant_new("(bv)", TRUE, g_variant_new_string("")), nullptr);
}

// Logging comes before dispatch, so calls that are stalled or refused are in the log as well.
// Session.Close takes the last branch and gets an empty reply.
void on_call(GDBusConnection*, const char*, const char* path, const char* iface, const char* method,
             GVariant* params, GDBusMethodInvocation* inv, gpointer) {
  record(std::string(iface) + "." + method + " " + path);
  const std::string i = iface, p = path;
  if (i == "org.freedesktop.Secret.Service")
    service_call(method, params, inv);
  else if (i == "org.freedesktop.Secret.Collection")
    collection_call(method, params, inv);
  else if (i == "org.freedesktop.Secret.Item")
    item_call(p, method, params, inv);
  else if (i == "org.freedesktop.Secret.Prompt")
    prompt_call(p, method, inv);
  else
    g_dbus_method_invocation_return_value(inv, nullptr);
}

// Properties are told apart by name alone, so Locked, Created and Modified answer alike for the
// keyring and its items.
GVariant* on_get(GDBusConnection*, const char*, const char* path, const char* iface, const char* name,
                 GError**, gpointer) {
  record(std::string("Get ") + iface + "." + name + " " + path);
  const std::string p = path, n = name;
  if (n == "Collections")
    return paths(g.has_keyring ? std::vector<std::string>{kCollection} : std::vector<std::string>{});
  if (n == "Locked") return g_variant_new_boolean(g.locked);
  if (n == "Created" || n == "Modified") return g_variant_new_uint64(0);
  if (n == "Items") {
    std::vector<std::string> all;
    for (const auto& [path_of, item] : g.items) all.push_back(path_of);
    return paths(all);
  }
  auto item = g.items.find(p);
  // No item at this path means that the keyring itself was asked, and its label is fixed.
  if (n == "Label") return g_variant_new_string(item != g.items.end() ? item->second.label.c_str() : "Login");
  if (n == "Attributes") {
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE("a{ss}"));
    if (item != g.items.end())
      for (const auto& [k, v] : item->second.attributes)
        g_variant_builder_add(&b, "{ss}", k.c_str(), v.c_str());
    return g_variant_builder_end(&b);
  }
  return nullptr;
}

const GDBusInterfaceVTable kVTable = {on_call, on_get, nullptr, {}};

// Two subtrees answer: the service with the sessions and prompts it hands out as its children, and the
// keyring with its items as its children.
enum class Tree { Service, Keyring };
// The subtree callbacks get the addresses of these as user data, so they have to live as long as
// the registration.
Tree kServiceTree = Tree::Service, kKeyringTree = Tree::Keyring;

// `node` is null for the top of a subtree. Below the service, "session1" gives Session and
// "prompt1" gives Prompt; below the keyring, "item1" gives Item.
GDBusInterfaceInfo** on_introspect(GDBusConnection*, const char*, const char*, const char* node,
                                   gpointer data) {
  const std::string n = node ? node : "";
  const char* name = nullptr;
  if (*static_cast<Tree*>(data) == Tree::Service)
    name = n.empty()                    ? "org.freedesktop.Secret.Service"
           : n.rfind("session", 0) == 0 ? "org.freedesktop.Secret.Session"
                                        : "org.freedesktop.Secret.Prompt";
  else
    name = n.empty() ? "org.freedesktop.Secret.Collection" : "org.freedesktop.Secret.Item";
  // Two slots for one interface, since the array has to end with null. GDBus frees the array and
  // drops the reference taken here.
  auto** out = g_new0(GDBusInterfaceInfo*, 2);
  out[0] = g_dbus_interface_info_ref(g_dbus_node_info_lookup_interface(g.info, name));
  return out;
}

const GDBusInterfaceVTable* on_dispatch(GDBusConnection*, const char*, const char*, const char*, const char*,
                                        gpointer*, gpointer) {
  return &kVTable;
}

// Lists no children, so items, sessions and prompts do not appear in introspection. Calls to them
// still arrive because main registers with DISPATCH_TO_UNENUMERATED_NODES.
char** on_enumerate(GDBusConnection*, const char*, const char*, gpointer) {
  return g_new0(char*, 1);
}

const GDBusSubtreeVTable kSubtree = {on_enumerate, on_introspect, on_dispatch, {}};

}  // namespace

// Exits with 2 on missing arguments, 1 when the log, the bus or the interface text fails, and 0
// once the loop has ended.
int main(int argc, char** argv) {
  std::string address, log_path;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--address" && i + 1 < argc) {
      address = argv[++i];
    } else if (a == "--log" && i + 1 < argc) {
      log_path = argv[++i];
    } else if (a == "--default" && i + 1 < argc) {
      const std::string v = argv[++i];
      // Any value other than "none" and "locked" gives an unlocked keyring.
      g.has_keyring = v != "none";
      g.locked = v == "locked";
    } else if (a == "--stall") {
      g.stall = true;
    }
  }
  if (address.empty() || log_path.empty()) {
    std::fprintf(
        stderr,
        "usage: fake-secret-service --address BUS --log FILE [--default none|unlocked|locked] [--stall]\n");
    return 2;
  }
  g.log = std::fopen(log_path.c_str(), "a");
  if (!g.log) return 1;
  GError* err = nullptr;
  // MESSAGE_BUS_CONNECTION makes GDBus register with the bus and get a unique name, which it needs
  // before it can own a well-known one.
  g.bus = g_dbus_connection_new_for_address_sync(
      address.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &err);
  if (!g.bus) {
    std::fprintf(stderr, "fake-secret-service: %s\n", err->message);
    return 1;
  }
  g.info = g_dbus_node_info_new_for_xml(kXml, &err);
  if (!g.info) {
    std::fprintf(stderr, "fake-secret-service: %s\n", err->message);
    return 1;
  }
  // The objects are registered before the name is requested, so a client that sees the name finds
  // them answering.
  for (auto [path, tree] : {std::pair{kRoot, &kServiceTree}, std::pair{kCollection, &kKeyringTree}})
    g_dbus_connection_register_subtree(
        g.bus, path, &kSubtree, G_DBUS_SUBTREE_FLAGS_DISPATCH_TO_UNENUMERATED_NODES, tree, nullptr, &err);
  // Has to exist before the handlers below, which quit it.
  g.loop = g_main_loop_new(nullptr, FALSE);
  // GLib runs these callbacks from the main loop, not in signal context, so the flag changes
  // between two calls and not during one. G_SOURCE_CONTINUE keeps the handler for the next signal.
  g_unix_signal_add(
      SIGUSR1,
      [](gpointer) -> gboolean {
        g.locked = true;
        return G_SOURCE_CONTINUE;
      },
      nullptr);
  g_unix_signal_add(
      SIGUSR2,
      [](gpointer) -> gboolean {
        g.locked = false;
        return G_SOURCE_CONTINUE;
      },
      nullptr);
  g_unix_signal_add(
      SIGTERM,
      [](gpointer) -> gboolean {
        g_main_loop_quit(g.loop);
        return G_SOURCE_REMOVE;
      },
      nullptr);
  // The second callback runs when the name is refused or lost; the program then ends with status
  // 0, in the first case without having printed "ready".
  g_bus_own_name_on_connection(
      g.bus, "org.freedesktop.secrets", G_BUS_NAME_OWNER_FLAGS_NONE,
      [](GDBusConnection*, const char*, gpointer) {
        std::printf("ready\n");
        std::fflush(stdout);
      },
      [](GDBusConnection*, const char*, gpointer) { g_main_loop_quit(g.loop); }, nullptr, nullptr);
  g_main_loop_run(g.loop);
  // Drops the extra references that the stall branch of service_call took.
  for (GDBusMethodInvocation* inv : g.unanswered) g_object_unref(inv);
  return 0;
}

#else

#include <cstdio>

int main() {
  std::fprintf(stderr, "fake-secret-service: built without libsecret\n");
  return 2;
}

#endif
