// Stand-ins for the PHP toolchain in tests of the scoped mode: small
// `composer`, `php` and `npm` scripts in a temporary folder put first on
// PATH while a FakeToolchain lives.
//
//   composer create-project laravel/laravel DIR VERSION ...
//       writes a Laravel-like skeleton into DIR: composer.json, artisan,
//       bootstrap/app.php, app/Models/User.php, README.md, .env.example,
//       database/, and what the copy must skip (.env, .env.testing, .git/,
//       .quarnel/, a link). SetComposer() picks "full" (the default),
//       "partial" (no artisan) or "fail" (exit 1, nothing written).
//   any other call of the three
//       prints "FAILED <args>" and exits 1 when an argument holds "fail",
//       prints 6000 "x" and exits 1 or 0 (by "fail") when one holds "big",
//       else prints "OK <args>" and exits 0.
// Every call appends "<tool> <args>" to the calls log.
#ifndef VARNOC_DEVUVOVIDU_BOOTSTRAP_TESTING_H_
#define VARNOC_DEVUVOVIDU_BOOTSTRAP_TESTING_H_

#include <string>
#include <string_view>
#include <vector>

namespace devuvovidu {

class FakeToolchain {
 public:
  FakeToolchain();
  ~FakeToolchain();
  FakeToolchain(const FakeToolchain&) = delete;
  FakeToolchain& operator=(const FakeToolchain&) = delete;

  void SetComposer(std::string_view mode) const;
  // The calls so far, one "<tool> <args>" each.
  std::vector<std::string> Calls() const;
  const std::string& bin() const { return bin_; }

 private:
  std::string bin_;
  std::string old_path_;
};

}  // namespace devuvovidu

#endif  // VARNOC_DEVUVOVIDU_BOOTSTRAP_TESTING_H_
