/*
 * Drives dictation from recorded bytes to text, through the voice_transcribe command and a fake
 * HTTP server. The fixture points the base address preference at that server, and each test adds
 * what it needs, such as a key, services or a language. The server's canned response decides the
 * answer, and the requests it records show what was sent. Changed preferences take effect on the
 * next call, which lets one test switch address, certificates and timeout as it goes.
 */
#include <gtest/gtest.h>

#include "fake_https.hpp"
#include "harness.hpp"
#include "keyring.hpp"
#include "net/https.hpp"
#include "projects/prefs.hpp"
#include "voice/voice.hpp"

using namespace pm;
using namespace pm::test;

namespace {

// The multipart boundary. It is the same from one request to the next, so whole bodies can be
// compared.
const std::string kB = "----almfbaJrxiwRejntOyoo8w1t26";
const std::string kVocabulary =
    "hover, padding, margin, wording, layout, primary, secondary, flex, grid, scroll, toggle, sidebar, modal, "
    "dropdown, placeholder, border-radius, background, responsive, breakpoint, viewport, props, state, build, "
    "commit, branch, API, endpoint, backend, frontend";

// A header passed in extra must bring its own line ending, since the blank line that ends the
// headers follows directly.
std::string answer(int status, const std::string& reason, const std::string& body, const std::string& extra = "") {
  return "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n" + extra + "\r\n" + body;
}

struct Voice : ::testing::Test {
  void SetUp() override {
    use_test_keyring();
    server.response = answer(200, "OK", R"({"text":"  bonjour  "})");
    ASSERT_TRUE(prefs_write(*p.h.app, "deepinfra.base", server.url()).ok());
  }
  ProjectHarness p;
  FakeHttpServer server;
  // Refers into p, so it must stay declared after it.
  Harness& h = p.h;

  // The blanks around k1 let the Authorization header show that the key is sent trimmed.
  void with_key() {
    ASSERT_EQ(h.text("secret_set", {{"projectId", p.id}, {"name", "deepinfra"}, {"value", " k1 "}}), "null");
  }
  void with_services() {
    json list = json::array(
        {{{"id", "api"}, {"name", "api"}, {"command", "true"}}, {{"id", "web"}, {"name", "web"}, {"command", "true"}}});
    ASSERT_EQ(h.text("services_write", {{"projectId", p.id}, {"services", list}}), "null");
  }
  // The default bytes 65 and 66 arrive as AB. A success comes back as JSON text, quotes included.
  std::string transcribe(const json& audio = json::array({65, 66}),
                         const std::string& mime = "audio/webm;codecs=opus") {
    return h.text("voice_transcribe", {{"projectId", p.id}, {"audio", audio}, {"mime", mime}});
  }
  std::string body_of(const std::string& request) { return request.substr(request.find("\r\n\r\n") + 4); }
};

}  // namespace

TEST_F(Voice, NothingIsSentWithoutAudioOrKey) {
  // The key is missing here too, so the empty recording is what gets reported first.
  EXPECT_EQ(transcribe(json::array()), "ERR: enregistrement vide");
  EXPECT_EQ(transcribe(),
            "ERR: Voice needs a DeepInfra API key for this project. Add it in the top-left menu \u2192 Project "
            "settings.");
  EXPECT_EQ(server.connections(), 0);
}

TEST_F(Voice, TheRequestIsTheServicesMultipartForm) {
  with_key();
  with_services();
  EXPECT_EQ(transcribe(), "\"bonjour\"");
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  const std::string expected_body =
      "--" + kB + "\r\nContent-Disposition: form-data; name=\"initial_prompt\"\r\n\r\n" + kVocabulary +
      ", api, web\r\n--" + kB +
      "\r\nContent-Disposition: form-data; name=\"audio\"; filename=\"note.webm\"\r\nContent-Type: "
      "audio/webm;codecs=opus\r\n\r\nAB\r\n--" +
      kB + "--\r\n";
  // 258 bytes of vocabulary, 10 for ", api, web", 2 of audio and 273 of form framing. The header
  // below spells this length out.
  ASSERT_EQ(expected_body.size(), 543u);
  std::string host = "127.0.0.1:" + std::to_string(server.port());
  // Exactly these headers: nothing of curl's own but Host and Content-Length.
  EXPECT_EQ(requests[0], "POST /v1/inference/openai/whisper-large-v3-turbo HTTP/1.1\r\nHost: " + host +
                             "\r\nAuthorization: bearer k1\r\nContent-Type: multipart/form-data; boundary=" + kB +
                             "\r\nContent-Length: 543\r\n\r\n" + expected_body);
}

TEST_F(Voice, LanguageVocabularyAloneAndAHostileMime) {
  with_key();
  ASSERT_TRUE(settings_write(*h.app, h.store(), p.id, "voiceLanguage", "fr").ok());
  EXPECT_EQ(transcribe(json::array({0, 255, 13, 10}), "audio/ogg\r\nX: 1"), "\"bonjour\"");
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  // The line break in the mime must not start a new header: the part type loses CR and LF, giving
  // audio/oggX: 1, and the file name also loses the colon and space, giving note.oggX1. The audio
  // passes unchanged; its zero byte is why the expected string needs an explicit length.
  EXPECT_EQ(body_of(requests[0]),
            "--" + kB + "\r\nContent-Disposition: form-data; name=\"initial_prompt\"\r\n\r\n" + kVocabulary + "\r\n--" +
                kB + "\r\nContent-Disposition: form-data; name=\"language\"\r\n\r\nfr\r\n--" + kB +
                "\r\nContent-Disposition: form-data; name=\"audio\"; filename=\"note.oggX1\"\r\nContent-Type: "
                "audio/oggX: 1\r\n\r\n" +
                std::string("\0\xff\r\n", 4) + "\r\n--" + kB + "--\r\n");
  EXPECT_EQ(kVocabulary.size(), 258u);
}

// The extension is what follows the last slash, up to a semicolon, less the characters not allowed
// in it: a/b/../x y"z leaves x y"z, then xyz. Without a slash the whole type is used.
TEST(VoiceForm, FileNames) {
  struct Case {
    const char* mime;
    const char* name;
  } cases[] = {
      {"audio/webm;codecs=opus", "note.webm"},
      {"audio/ogg", "note.ogg"},
      {"audio/mp4", "note.mp4"},
      {"webm", "note.webm"},
      {"a/b/../x y\"z", "note.xyz"},
      {"", "note."},
      {"audio/x-m4a+v.2", "note.x-m4a+v.2"},
      {"audio/wav\r\n;x", "note.wav"},
  };
  for (const auto& c : cases) EXPECT_EQ(voice_file_name(c.mime), c.name) << c.mime;
  EXPECT_EQ(voice_part_type("a\"b\rc\nd"), "abcd");
}

// Errors name the status by its standard text, not the server's own reason: 500 Oops becomes
// Internal Server Error. A body, if there is one, follows trimmed after a colon.
TEST_F(Voice, Answers) {
  with_key();
  struct Case {
    std::string response;
    std::string expected;
  } cases[] = {
      {answer(200, "OK", R"({"text":"  bonjour  "})"), "\"bonjour\""},
      {answer(200, "OK", R"({"text":5})"), "ERR: nothing could be made out in this recording"},
      {answer(200, "OK", R"({})"), "ERR: nothing could be made out in this recording"},
      {answer(200, "OK", R"({"text":"   "})"), "ERR: nothing could be made out in this recording"},
      {answer(500, "Oops", ""), "ERR: DeepInfra answered 500 Internal Server Error"},
      {answer(401, "Nope", " bad key \n"), "ERR: DeepInfra answered 401 Unauthorized: bad key"},
      {answer(599, "Odd", ""), "ERR: DeepInfra answered 599 <unknown status code>"},
      {answer(302, "Found", "", "Location: http://127.0.0.1:1/elsewhere\r\n"), "ERR: DeepInfra answered 302 Found"},
  };
  for (const auto& c : cases) {
    server.response = c.response;
    EXPECT_EQ(transcribe(), c.expected);
  }
  server.response = answer(200, "OK", "oops");
  EXPECT_TRUE(transcribe().starts_with("ERR: unreadable answer: ")) << transcribe();
  // These bytes are not valid UTF-8, so the body is reported as unreadable instead of being
  // quoted.
  server.response = answer(401, "Nope", "\xff\xfe");
  EXPECT_TRUE(transcribe().starts_with("ERR: unreadable answer: ")) << transcribe();
  // Only the one server was asked: the redirect was not followed.
  EXPECT_EQ(server.connections(), 10);
}

TEST_F(Voice, TransportFailures) {
  with_key();
  ASSERT_TRUE(prefs_write(*h.app, "deepinfra.base", "http://127.0.0.1:" + std::to_string(closed_port())).ok());
  EXPECT_TRUE(transcribe().starts_with("ERR: appel impossible : ")) << transcribe();

  TempDir certs;
  TestCerts::make(certs.path, "a");
  TestCerts::make(certs.path, "b");
  FakeHttpServer tls((certs.path / "a.pem").string(), (certs.path / "a.key").string());
  tls.response = answer(200, "OK", R"({"text":"secure"})");
  ASSERT_TRUE(prefs_write(*h.app, "deepinfra.base", tls.url()).ok());
  // The server presents a's certificate, so b's authority and then the system's bundle must both
  // refuse it. The same server answers once a's authority is set, so trust alone made those calls
  // fail.
  ASSERT_TRUE(prefs_write(*h.app, net::kCaFilePref, (certs.path / "b-ca.pem").string()).ok());
  EXPECT_TRUE(transcribe().starts_with("ERR: appel impossible : ")) << transcribe();
  ASSERT_TRUE(prefs_write(*h.app, net::kCaFilePref, "").ok());  // the system's bundle
  EXPECT_TRUE(transcribe().starts_with("ERR: appel impossible : ")) << transcribe();
  ASSERT_TRUE(prefs_write(*h.app, net::kCaFilePref, (certs.path / "a-ca.pem").string()).ok());
  EXPECT_EQ(transcribe(), "\"secure\"");

  // Silence past the (shortened) limit.
  tls.mode = FakeHttpServer::Mode::Silent;
  // The authority of a is still set, so this failure comes from the 300 ms limit and not from the
  // certificate.
  ASSERT_TRUE(prefs_write(*h.app, "deepinfra.timeoutMs", "300").ok());
  EXPECT_TRUE(transcribe().starts_with("ERR: appel impossible : ")) << transcribe();
}

// No keyring service at all is not a missing key either: adding one would not help. GIO keeps one
// session bus connection per process, so the unreachable bus gets a process of its own.
TEST(VoiceWithoutBus, SaysTheKeyringCannotBeReached) {
  // The child must report the keyring's error, not the message that asks for a key.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        TempDir none;
        ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + (none.path / "no-bus").string()).c_str(), 1);
        Harness h;
        std::string id = h.add_project(h.env.dir.path / "site");
        auto r =
            h.call("voice_transcribe", {{"projectId", id}, {"audio", json::array({65, 66})}, {"mime", "audio/webm"}});
        bool good = !r.ok() && r.error().starts_with("coffre indisponible : ");
        if (!good) fprintf(stderr, "voice: %s\n", r.ok() ? "ok" : r.error().c_str());
        std::exit(good ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}
