// team_state: prepares a project folder's team state for the browser tests,
// through the team store's own operations and with the installation's
// approval key of the program's store root, so that the state's hashes and
// seals are the ones the team routes and the turn runner accept.
//
//   team_state STORE_ROOT FOLDER DESCRIPTION_FILE
//
// The description is a JSON object:
//
//   {"steps": [ ...one operation each, run in order... ], "hold": false}
//
//   {"mode": "scoped"}                          SetExecutionMode
//   {"save": {"kind": K, "id": I, "content": {...}}}   Save
//   {"approve": "design"}                       Approve at the gate's current hash
//   {"seal": "spec"}                            the approval entry with its seal at the
//                                               gate's current hash, without Approve's
//                                               rules (a retry after failed runs, a
//                                               release that no build applied)
//   {"attach": "/folder"}                       Attach
//   {"runs": {"task": {...run record...}}}      run records in the state file's form,
//                                               replacing those of the same task
//   {"execution": {...workspace record...}}     the combined build's record
//
// A step that fails ends the program with status 1 and the failure's text
// on standard error. After the steps, the status read of the stored state
// (as it is stored: unfinished runs stay as they are) is printed as one
// line of JSON. With "hold": true the lease is then held, as a running team
// operation holds it, a line "held" is printed, and the lease is let go
// when standard input ends. A bad argument ends the program with status 2.
//
// Test-only: built with the tests, never part of the program.
#include <cstdio>
#include <iostream>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>

#include "devuvovidu/pack.h"
#include "devuvovidu/seal.h"
#include "devuvovidu/state.h"
#include "devuvovidu/status.h"
#include "devuvovidu/store.h"
#include "internal/store/store.h"
#include "platform/files.h"
#include "platform/json.h"
#include "platform/result.h"

namespace {

using platform::Json;

// Success or the failure of an operation that answers a value.
template <typename T>
platform::Status Done(const platform::Result<T>& result) {
  if (!result.ok()) return result.error();
  return platform::OkStatus();
}

int Fail(const std::string& text) {
  std::fprintf(stderr, "team_state: %s\n", text.c_str());
  return 1;
}

std::string Text(const Json& value) {
  return value.is_string() ? value.get<std::string>() : std::string();
}

// Replaces members of the state with those of `members`, read as the state
// file reads them, so that every record passes the store's own decoder.
platform::Status Merge(devuvovidu::State& state, const Json& members) {
  platform::Result<Json> encoded = platform::ParseJson(devuvovidu::EncodeState(state));
  if (!encoded.ok()) return encoded.error();
  for (const auto& [key, value] : members.items()) {
    if (key == "runs") {
      for (const auto& [task, run] : value.items()) (*encoded)["runs"][task] = run;
    } else {
      (*encoded)[key] = value;
    }
  }
  platform::Result<devuvovidu::State> decoded =
      devuvovidu::DecodeState(platform::WriteJson(*encoded));
  if (!decoded.ok()) return decoded.error();
  if (members.contains("runs")) state.runs = decoded->runs;
  if (members.contains("execution")) state.execution = decoded->execution;
  return platform::OkStatus();
}

platform::Status Step(devuvovidu::Store& store, const Json& step) {
  if (!step.is_object() || step.size() != 1) {
    return platform::Error::New("each step is an object with one operation");
  }
  const std::string op = step.begin().key();
  const Json& arg = step.begin().value();
  if (op == "mode") return Done(store.SetExecutionMode(Text(arg)));
  if (op == "save") {
    if (!arg.is_object() || !arg.contains("content")) {
      return platform::Error::New("save needs kind, id and content");
    }
    return Done(
        store.Save(Text(arg.value("kind", Json())), Text(arg.value("id", Json())), arg["content"]));
  }
  if (op == "approve") {
    platform::Result<devuvovidu::Status> status = store.Status();
    if (!status.ok()) return status.error();
    return Done(store.Approve(Text(arg), status->gates[Text(arg)]));
  }
  if (op == "attach") return Done(store.Attach(Text(arg)));
  if (op == "seal") {
    const std::string gate = Text(arg);
    return store.Locked([&](devuvovidu::State& state) {
      if (platform::Status s = store.SetApproval(state, gate, devuvovidu::GateHash(state, gate));
          !s.ok()) {
        return s;
      }
      return store.Persist(state);
    });
  }
  if (op == "runs" || op == "execution") {
    if (!arg.is_object()) return platform::Error::New(op + " must be an object");
    Json members = Json::object();
    members[op] = arg;
    return store.Locked([&](devuvovidu::State& state) {
      // Locked shows unfinished runs as interrupted; the file keeps what
      // the description gives.
      platform::Result<devuvovidu::State> stored = store.Load();
      if (!stored.ok()) return platform::Status(stored.error());
      state.runs = stored->runs;
      if (platform::Status s = Merge(state, members); !s.ok()) return s;
      return store.Persist(state);
    });
  }
  return platform::Error::New("unknown operation " + op);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: team_state STORE_ROOT FOLDER DESCRIPTION_FILE\n");
    return 2;
  }
  if (platform::Status pack = devuvovidu::Init(); !pack.ok()) return Fail(pack.error().text());
  // The store root as the program opens it: the approval key is its file.
  platform::Result<store::Store> opened = store::Store::Open(argv[1]);
  if (!opened.ok()) return Fail(opened.error().text());
  platform::Result<std::string> bytes = platform::ReadFile(argv[3]);
  if (!bytes.ok()) return Fail(bytes.error().text());
  platform::Result<Json> description = platform::ParseJson(*bytes);
  if (!description.ok()) return Fail(description.error().text());
  if (!description->is_object()) return Fail("the description is a JSON object");

  platform::Result<std::shared_ptr<devuvovidu::Store>> team =
      devuvovidu::NewStore(argv[2], devuvovidu::LoadApprovalKey(opened->root()));
  if (!team.ok()) return Fail(team.error().text());
  devuvovidu::Store& store = **team;

  Json steps = description->value("steps", Json::array());
  if (!steps.is_array()) return Fail("steps must be a list");
  for (size_t i = 0; i < steps.size(); ++i) {
    if (platform::Status s = Step(store, steps[i]); !s.ok()) {
      return Fail("step " + std::to_string(i + 1) + ": " + s.error().text());
    }
  }

  platform::Result<devuvovidu::State> state = store.Load();
  if (!state.ok()) return Fail(state.error().text());
  platform::Result<devuvovidu::Status> status = store.Status(&*state);
  if (!status.ok()) return Fail(status.error().text());
  std::printf("%s\n", devuvovidu::EncodeStatus(*status).c_str());
  std::fflush(stdout);

  auto hold = description->find("hold");
  if (hold != description->end() && hold->is_boolean() && hold->get<bool>()) {
    platform::Status held = store.Locked([&](devuvovidu::State&) {
      std::printf("held\n");
      std::fflush(stdout);
      std::string rest((std::istreambuf_iterator<char>(std::cin)),
                       std::istreambuf_iterator<char>());
      return platform::OkStatus();
    });
    if (!held.ok()) return Fail(held.error().text());
  }
  return 0;
}
