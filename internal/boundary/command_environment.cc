#include "internal/boundary/command_environment.h"

#include "platform/text.h"

namespace boundary {
namespace {

// Kept whatever they contain.
constexpr std::string_view kKeptNames[] = {
    "PATH",
    "HOME",
    "LANG",
    "LANGUAGE",
    "TERM",
    "COLORTERM",
    "TZ",
    "USER",
    "LOGNAME",
    "SHELL",
    "GIT_AUTHOR_NAME",
    "GIT_AUTHOR_EMAIL",
    "GIT_AUTHOR_DATE",
    "GIT_COMMITTER_NAME",
    "GIT_COMMITTER_EMAIL",
    "GIT_COMMITTER_DATE",
    // Toolchains and version managers.
    "NVM_DIR",
    "NVM_BIN",
    "NVM_INC",
    "PYENV_ROOT",
    "PYENV_VERSION",
    "PYENV_SHELL",
    "RBENV_ROOT",
    "NODENV_ROOT",
    "GOENV_ROOT",
    "JENV_ROOT",
    "RUSTUP_HOME",
    "RUSTUP_TOOLCHAIN",
    "CARGO_HOME",
    "GOPATH",
    "GOROOT",
    "GOBIN",
    "JAVA_HOME",
    "SDKMAN_DIR",
    "SDKMAN_CANDIDATES_DIR",
    "VOLTA_HOME",
    "ASDF_DIR",
    "ASDF_DATA_DIR",
    "MISE_DATA_DIR",
    "BUN_INSTALL",
    "DENO_INSTALL",
    "PNPM_HOME",
    "GEM_HOME",
    "GEM_PATH",
    "VIRTUAL_ENV",
    "CONDA_PREFIX",
    "CONDA_DEFAULT_ENV",
    "NODE_PATH",
};

// Kept by prefix: the locale's categories.
constexpr std::string_view kKeptPrefixes[] = {"LC_"};

// Dropped when the upper-cased name contains one of these.
constexpr std::string_view kDroppedWords[] = {
    "KEY",   "TOKEN", "SECRET",  "PASSWORD", "PASSWD",  "PASSPHRASE", "CREDENTIAL",
    "CREDS", "AUTH",  "SESSION", "COOKIE",   "ASKPASS", "WEBHOOK",
};

// The person's proxy settings, compared in upper case: the sandbox's proxy
// replaces them (npm and others read them in any letter case).
constexpr std::string_view kProxyNames[] = {
    "NO_PROXY",           "NOPROXY",
    "NPM_CONFIG_PROXY",   "NPM_CONFIG_HTTPS_PROXY",
    "NPM_CONFIG_NOPROXY", "NPM_CONFIG_NO_PROXY",
};

// Query parameters whose value is a login, when the upper-cased name
// contains one of these.
constexpr std::string_view kSecretParameterWords[] = {
    "TOKEN", "KEY", "SECRET", "PASSWORD", "PASSWD", "PWD", "PASS", "AUTH", "SIG", "CREDENTIAL",
};

// Dropped when the upper-cased name begins with one of these.
constexpr std::string_view kDroppedPrefixes[] = {
    // Clouds.
    "AWS_",
    "AZURE_",
    "ARM_",
    "GOOGLE_",
    "GCLOUD_",
    "CLOUDSDK_",
    "GCP_",
    "DIGITALOCEAN_",
    "HEROKU_",
    "VERCEL_",
    "NETLIFY_",
    "CLOUDFLARE_",
    "FLY_",
    "RENDER_",
    "SUPABASE_",
    "FIREBASE_",
    "OCI_",
    "ALIBABA_CLOUD_",
    "ALICLOUD_",
    "IBMCLOUD_",
    "HCLOUD_",
    "LINODE_",
    "SCW_",
    "OS_",
    "VAULT_",
    "CONSUL_",
    "NOMAD_",
    "TF_VAR_",
    "KUBECONFIG",
    "DOCKER_",
    // Code hosts and registries.
    "GH_",
    "GITHUB_",
    "GITLAB_",
    "GL_",
    "BITBUCKET_",
    "GITEA_",
    "CODECOV_",
    "NPM_CONFIG__",
    "TWINE_",
    "POETRY_HTTP_",
    "POETRY_PYPI_",
    "CARGO_REGISTRIES_",
    "CARGO_REGISTRY_",
    // Git settings given through the environment (an extraHeader with a
    // token, or another global file than the filtered one).
    "GIT_CONFIG",
    // This program and model services.
    "GORVANE_",
    "QUARNEL_",
    "OPENAI_",
    "ANTHROPIC_",
    "HF_",
    "HUGGING_FACE_",
    "HUGGINGFACE_",
    "MISTRAL_",
    "COHERE_",
    "GEMINI_",
    "GROQ_",
    "REPLICATE_",
};

// Dropped by name: the session bus, the display, the ssh agent, database
// logins; the temporary folder is set anew.
constexpr std::string_view kDroppedNames[] = {
    "DBUS_SESSION_BUS_ADDRESS",
    "DISPLAY",
    "WAYLAND_DISPLAY",
    "XAUTHORITY",
    "SSH_AUTH_SOCK",
    "SSH_AGENT_PID",
    "GPG_AGENT_INFO",
    "DATABASE_URL",
    "TMPDIR",
};

std::string Upper(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

// Dropped when the upper-cased name ends in one of these.
constexpr std::string_view kDroppedEndings[] = {"PASS", "_PWD",   "_DSN", "_JWT",
                                                "_PAT", "_LOGIN", "_SK"};

// A Java system property whose upper-cased name holds one of these holds a
// secret.
constexpr std::string_view kSecretPropertyWords[] = {"PASSWORD", "PASSWD", "SECRET", "TOKEN",
                                                     "CREDENTIAL"};

// A path or query segment at least this long, of base64url characters, is
// taken for a secret when it looks random.
constexpr size_t kRandomSegment = 20;

bool Base64Url(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_';
}

// A run of base64url characters that no one would type as a name: one with
// a digit or a capital, or one long word without "-" or "_".
// "libs-release-local-virtual" is a name; "Zx81fQ2..." and a long hex
// digest are not.
bool LooksRandom(std::string_view run) {
  bool digit_or_capital = false;
  bool separator = false;
  for (char c : run) {
    digit_or_capital = digit_or_capital || (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z');
    separator = separator || c == '-' || c == '_';
  }
  return digit_or_capital || !separator;
}

// True when `text` (an address's path and query) holds a run of
// kRandomSegment or more base64url characters that looks random.
bool HoldsRandomSegment(std::string_view text) {
  size_t start = 0;
  for (size_t i = 0; i <= text.size(); ++i) {
    if (i < text.size() && Base64Url(text[i])) continue;
    if (i - start >= kRandomSegment && LooksRandom(text.substr(start, i - start))) return true;
    start = i + 1;
  }
  return false;
}

}  // namespace

bool IsProxyVariable(std::string_view name) {
  const std::string upper = Upper(name);
  for (std::string_view proxy : kProxyNames) {
    if (upper == proxy) return true;
  }
  return platform::EndsWith(upper, "_PROXY");
}

bool ValueHoldsLogin(std::string_view value) {
  auto ends_address = [](char c) { return c == ' ' || c == ',' || c == ';' || c == '|'; };
  for (size_t scheme = value.find("://"); scheme != std::string_view::npos;
       scheme = value.find("://", scheme + 3)) {
    // The authority: up to the first "/", "?" or "#" (or a blank, which
    // ends the address in a list of them).
    const size_t start = scheme + 3;
    size_t end = start;
    while (end < value.size() && value[end] != '/' && value[end] != '?' && value[end] != '#' &&
           !ends_address(value[end])) {
      ++end;
    }
    const std::string_view authority = value.substr(start, end - start);
    if (authority.find('@') != std::string_view::npos) return true;  // user:pass@ or token@
    // The address's query: ?token=..., &access_token=..., ?X-Amz-Signature=...
    size_t stop = end;
    while (stop < value.size() && !ends_address(value[stop])) ++stop;
    std::string_view rest = value.substr(end, stop - end);
    // A fragment never reaches the host.
    rest = rest.substr(0, rest.find('#'));
    if (HoldsRandomSegment(rest)) return true;  // a web hook's secret path
    const size_t query = rest.find('?');
    if (query == std::string_view::npos) continue;
    for (const std::string& parameter : platform::Split(rest.substr(query + 1), "&")) {
      const std::string upper = Upper(parameter.substr(0, parameter.find('=')));
      for (std::string_view word : kSecretParameterWords) {
        if (upper.find(word) != std::string::npos) return true;
      }
    }
  }
  // A connection string with a password: libpq's "host=db password=...",
  // ODBC's "Server=db;Password=...;".
  const std::string upper = Upper(value);
  return upper.find("PASSWORD=") != std::string::npos || upper.find("PASSWD=") != std::string::npos;
}

bool EntryHoldsLogin(std::string_view name, std::string_view value) {
  const std::string upper = Upper(name);
  // Bundler's login for a gem host: BUNDLE_GEMS__EXAMPLE__COM="user:secret".
  // Its other settings (BUNDLE_PATH, BUNDLE_WITHOUT="a:b") name no host,
  // and a mirror's address is judged as any URL.
  if (platform::StartsWith(upper, "BUNDLE_") &&
      upper.find("__", std::string_view("BUNDLE_").size()) != std::string::npos &&
      value.find("://") == std::string_view::npos) {
    const size_t colon = value.find(':');
    if (colon != std::string_view::npos && colon > 0 && colon + 1 < value.size()) return true;
  }
  // A Java system property with a secret: JAVA_OPTS="-Ddb.password=...".
  if (platform::EndsWith(upper, "_OPTS") || platform::EndsWith(upper, "_OPTIONS")) {
    const std::string options = Upper(value);
    for (size_t d = options.find("-D"); d != std::string::npos; d = options.find("-D", d + 2)) {
      const size_t equals = options.find('=', d);
      const size_t blank = options.find_first_of(" \t", d);
      if (equals == std::string::npos || (blank != std::string::npos && blank < equals)) continue;
      const std::string_view property = std::string_view(options).substr(d + 2, equals - d - 2);
      for (std::string_view word : kSecretPropertyWords) {
        if (property.find(word) != std::string_view::npos) return true;
      }
    }
  }
  return false;
}

bool KeptInCommandEnvironment(std::string_view name) {
  if (IsProxyVariable(name)) return false;
  for (std::string_view kept : kKeptNames) {
    if (name == kept) return true;
  }
  for (std::string_view prefix : kKeptPrefixes) {
    if (platform::StartsWith(name, prefix)) return true;
  }
  const std::string upper = Upper(name);
  for (std::string_view dropped : kDroppedNames) {
    if (upper == dropped) return false;
  }
  for (std::string_view word : kDroppedWords) {
    if (upper.find(word) != std::string::npos) return false;
  }
  for (std::string_view prefix : kDroppedPrefixes) {
    if (platform::StartsWith(upper, prefix)) return false;
  }
  for (std::string_view ending : kDroppedEndings) {
    if (platform::EndsWith(upper, ending)) return false;
  }
  return true;
}

std::vector<std::string> CommandEnvironment(std::vector<std::string> env) {
  std::vector<std::string> kept;
  kept.reserve(env.size());
  for (std::string& entry : env) {
    const size_t equals = entry.find('=');
    // An entry without "=" is no variable a command could read by name.
    if (equals == std::string::npos || equals == 0) continue;
    const std::string_view name = std::string_view(entry).substr(0, equals);
    const std::string_view value = std::string_view(entry).substr(equals + 1);
    if (KeptInCommandEnvironment(name) && !ValueHoldsLogin(value) &&
        !EntryHoldsLogin(name, value)) {
      kept.push_back(std::move(entry));
    }
  }
  return kept;
}

}  // namespace boundary
