/*
 * Checks how profiles resolve, render and withhold secrets by writing a real profiles.yml to a
 * temporary directory and loading it through `Profiles::load`. Declaring the test plugin or
 * leaving it out switches between secrets named by a plugin's description and secrets guessed from
 * field names. Tests that depend on `QEL_TEST_CONN_PW` set or unset it themselves, because the
 * process environment outlasts a test. The describe cache does too, but it is keyed by project
 * directory, so tests need separate directories to stay independent.
 */
#include "qel-core/run/connections.h"

#include <gtest/gtest.h>

#include "qel-core/run/tests/fixture.h"

namespace qel_core::run {
namespace {

using testing::TempDir;

class Connections : public ::testing::Test {
 protected:
  void load(std::string_view profiles_yml, bool declare_testsource) {
    dir_.write("profiles.yml", profiles_yml);
    diag::Diagnostics diags;
    project_.root = dir_.path();
    project_.profiles = profiles::Profiles::load(dir_.path(), "the project directory", diags);
    // A failed `ASSERT_FALSE` in a helper ends the helper alone, not the test that called it.
    ASSERT_FALSE(diags.has_errors()) << diag::to_text(diags.items.front());
    if (declare_testsource) {
      project::PluginRequirement p;
      p.kind = qel_protocol::Kind::Source;
      p.name = "testsource";
      p.source.where = project::PluginSource::Local{testing::test_plugin("qel-source-testsource").string()};
      project_.plugins.push_back(p);
    }
  }
  ProfileConnections connections(std::optional<std::string> target = std::nullopt) {
    return ProfileConnections(project_, "wh", std::move(target), [](std::string_view, std::string_view) {});
  }

  TempDir dir_;
  project::Project project_;
};

// The `dev` target mixes the cases: a default that applies, a required variable, a `QEL_SECRET_`
// reference, two secret-looking names with plain values, and nested templates. `both` sits on both
// sides, and `share` uses a type with no plugin.
constexpr std::string_view kProfiles = R"(sources:
  wh:
    target: dev
    targets:
      dev:
        type: testsource
        host: "{{ env_var('QEL_TEST_CONN_HOST', 'localhost') }}"
        password: "{{ env_var('QEL_TEST_CONN_PW') }}"
        dsn: "postgres://u:{{ env_var('QEL_SECRET_TEST_DSN', 'x') }}@h"
        api_key: plain
        Access_Token: plain
        port: "{{ 1 + 1 }}"
        nested: {list: ["{{ 'a' ~ 'b' }}", 3]}
      prod:
        type: testsource
        host: prod
  both:
    target: t
    targets:
      t: {type: testsource}
destinations:
  both:
    target: t
    targets:
      t: {type: local}
  share:
    target: t
    targets:
      t: {type: nothing_installed, token: x}
)";

TEST_F(Connections, RenderedFieldsWithSecretsWithheldByThePluginsOwnFlags) {
  ::setenv("QEL_TEST_CONN_PW", "hunter22", 1);
  load(kProfiles, true);
  auto view = connections().source();
  ASSERT_TRUE(view) << view.error().message;
  EXPECT_EQ(view->profile, "wh");
  EXPECT_EQ(view->target, "dev");
  EXPECT_EQ(view->kind, "testsource");
  EXPECT_EQ(view->fields["password"], "hunter22");
  EXPECT_EQ(view->fields["host"], "localhost");
  EXPECT_EQ(view->fields["port"], "2");  // a string, never re-read as a number
  // Strings inside nested arrays render too, while the number 3 keeps its type.
  EXPECT_EQ(view->fields["nested"], Json::parse(R"({"list": ["ab", 3]})"));
  // dsn by its QEL_SECRET_ value, password by the plugin's describe; names alone don't count.
  EXPECT_EQ(view->secrets, (std::vector<std::string>{"dsn", "password"}));
  ::unsetenv("QEL_TEST_CONN_PW");
}

TEST_F(Connections, AnUndescribablePluginWithholdsBySecretLookingNames) {
  ::setenv("QEL_TEST_CONN_PW", "hunter22", 1);
  load(kProfiles, false);
  auto view = connections().source();
  ASSERT_TRUE(view) << view.error().message;
  // `dsn` comes first because values are searched before names; the rest follow in declared order.
  EXPECT_EQ(view->secrets, (std::vector<std::string>{"dsn", "password", "api_key", "Access_Token"}));
  ::unsetenv("QEL_TEST_CONN_PW");
}

TEST_F(Connections, ResolvingProfilesAndTargets) {
  load(kProfiles, false);
  ::unsetenv("QEL_TEST_CONN_PW");
  auto unset = connections().source();
  ASSERT_FALSE(unset);
  EXPECT_EQ(unset.error().message,
            "profiles.yml: `env_var('QEL_TEST_CONN_PW')`: environment variable `QEL_TEST_CONN_PW` is not set and no "
            "default is given");

  // This works with the password variable unset, because just the chosen target's options are
  // rendered and `prod` has no password.
  EXPECT_EQ(connections("prod").source()->target, "prod");
  EXPECT_EQ(connections("nope").profile("both", "source")->target, "t");  // unknown target: the default

  auto local = connections().profile("local", std::nullopt);
  ASSERT_TRUE(local);
  EXPECT_EQ(local->target, "default");
  EXPECT_EQ(local->kind, "local");
  EXPECT_TRUE(local->secrets.empty());

  auto ambiguous = connections().profile("both", std::nullopt);
  ASSERT_FALSE(ambiguous);
  EXPECT_EQ(ambiguous.error().message,
            "`both` is both a source and a destination profile; say which with `profile('both', role='source')` or "
            "`role='destination'`");
  EXPECT_EQ(connections().profile("both", "destination")->kind, "local");
  // No plugin describes this type, so `token` is withheld by its name.
  EXPECT_EQ(connections().profile("share", std::nullopt)->secrets, std::vector<std::string>{"token"});

  auto missing = connections().profile("ghost", std::nullopt);
  ASSERT_FALSE(missing);
  // An undeclared name is looked up as a destination, hence the wording.
  EXPECT_EQ(missing.error().message, fmt::format("no destination profile `ghost` in {}", project_.profiles.path));

  auto none = ProfileConnections(project_, std::nullopt, std::nullopt, {}).source();
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message, "no source profile resolves for this Binding");
}

TEST(RenderConnection, KnowsOnlyEnvVar) {
  // An unknown variable, an unknown function, an unknown filter and broken syntax each fail; the
  // test pins the prefix and leaves the engine's wording free.
  for (std::string text : {"{{ nope }}", "{{ var('x') }}", "{{ 'a' | nosuchfilter }}", "{% if %}"}) {
    auto got = render_connection({"testsource", Json{{"host", text}}});
    ASSERT_FALSE(got) << text;
    EXPECT_EQ(got.error().message.rfind("profiles.yml: ", 0), 0u) << got.error().message;
  }
  // Single braces aren't template syntax, and a number passes through unchanged.
  EXPECT_EQ(render_connection({"x", Json{{"n", 5}, {"plain", "{ not a template }"}}}).value(),
            (Json{{"n", 5}, {"plain", "{ not a template }"}}));
}

TEST_F(Connections, ADestinationProfileNamedLocalWinsOverTheBuiltIn) {
  load("destinations:\n  local:\n    target: disk\n    targets:\n      disk: {type: local, path: out}\n", false);
  auto local = connections().profile("local", std::nullopt);
  ASSERT_TRUE(local);
  // The built-in would report the target `default` here.
  EXPECT_EQ(local->target, "disk");
  EXPECT_EQ(local->fields["path"], "out");
}

}  // namespace
}  // namespace qel_core::run
