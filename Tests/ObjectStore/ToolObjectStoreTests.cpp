// The tool and the object store, as a user runs them: replays recorded here are shipped, listed,
// verified, inspected and played back from the local Swift through the module, frame for frame;
// a live replay is refused; a store that goes down mid-playback ends the playback with an error.
#include "FaultProxy.h"
#include "ObjectStoreTestSupport.h"
#include "ToolProcess.h"

#include <nlohmann/json.hpp>

#include <thread>

using namespace ObjectStore;
using namespace ObjectStoreTest;
using FJson = nlohmann::json;

namespace
{
struct FToolStore
{
	FToolStore() : Client(Options(), FS3Credentials::FromEnvironment()), Bucket(Client) {}
	std::string Url(const std::string& Rest) const { return "s3://" + Bucket.Get() + "/" + Rest; }
	FS3Client Client;
	FScopedBucket Bucket;
	FToolProcess Tool;
};

FJson Json(const FToolRun& Run)
{
	return FJson::parse(Run.Out, nullptr, false);
}

// Nothing the tool prints names the local path a bucket is read at: users see the s3:// name.
void ExpectStoreNamesOnly(const FToolRun& Run)
{
	EXPECT_EQ((Run.Out + Run.Err).find("/.localreplay-s3"), std::string::npos) << Run.Out << Run.Err;
}
} // namespace

TEST(ToolObjectStore, ShippedReplaysAreListedVerifiedAndPlayedFromTheStore)
{
	SKIP_WITHOUT_OBJECT_STORE();
	FToolStore Store;
	ASSERT_EQ(Store.Tool.Run({"record", "m1", "--duration", "2m"}).ExitCode, 0);
	ASSERT_EQ(Store.Tool.Run({"record", "m2", "--duration", "30s"}).ExitCode, 0);
	const std::string LocalBefore = FToolProcess::ReadFile(Store.Tool.ReplayPath("m1"));

	const FToolRun Shipped = Store.Tool.Run({"ship", "m1", "m2", "--to", Store.Url("season1")});
	ASSERT_EQ(Shipped.ExitCode, 0) << Shipped.Err;
	EXPECT_NE(Shipped.Out.find("Shipped 'm1' to " + Store.Url("season1/m1.replay")), std::string::npos) << Shipped.Out;
	EXPECT_EQ(FToolProcess::ReadFile(Store.Tool.ReplayPath("m1")), LocalBefore) << "the local file is unchanged";
	EXPECT_EQ(Store.Client.GetObject({Store.Bucket.Get(), "season1/m1.replay"}).Body, LocalBefore);
	const FJson Again = Json(Store.Tool.Run({"--json", "ship", "m1", "--to", Store.Url("season1")}));
	ASSERT_FALSE(Again.is_discarded());
	EXPECT_EQ(Again["replays"][0]["outcome"], "already archived");

	// The same listing from the store as from the disk.
	const FJson Local = Json(Store.Tool.Run({"--json", "list", "--sort", "name"}));
	const FToolRun RemoteRun = Store.Tool.Run({"--json", "--demo-dir", Store.Url("season1"), "list", "--sort", "name"});
	const FJson Remote = Json(RemoteRun);
	ASSERT_FALSE(Remote.is_discarded()) << RemoteRun.Err;
	ASSERT_EQ(Remote["replays"].size(), 2u) << RemoteRun.Out << RemoteRun.Err;
	ExpectStoreNamesOnly(RemoteRun);
	EXPECT_EQ(Remote["demo_dir"], Store.Url("season1/")) << RemoteRun.Out;
	for (size_t I = 0; I < 2; ++I)
	{
		for (const char* Field : {"name", "friendly_name", "length_ms", "changelist"})
		{
			EXPECT_EQ(Remote["replays"][I][Field], Local["replays"][I][Field]) << Field;
		}
	}

	const FToolRun Verified = Store.Tool.Run({"verify", Store.Url("season1/m1")});
	EXPECT_EQ(Verified.ExitCode, 0) << Verified.Out << Verified.Err;
	ExpectStoreNamesOnly(Verified);
	const FToolRun Info = Store.Tool.Run({"info", Store.Url("season1/m2.replay")});
	EXPECT_EQ(Info.ExitCode, 0) << Info.Err;
	EXPECT_NE(Info.Out.find("0:30.000"), std::string::npos) << Info.Out;
	ExpectStoreNamesOnly(Info);
	const FToolRun Timeline = Store.Tool.Run({"timeline", Store.Url("season1/m1"), "--width", "80"});
	EXPECT_EQ(Timeline.ExitCode, 0);
	ExpectStoreNamesOnly(Timeline);

	// Playback through the module, every frame compared with the synthetic match it recorded.
	for (const char* Seek : {"", "1:10"})
	{
		SCOPED_TRACE(Seek);
		std::vector<std::string> Args = {"play", Store.Url("season1/m1")};
		if (*Seek) Args.insert(Args.end(), {"--seek", Seek});
		const FToolRun Played = Store.Tool.Run(Args);
		EXPECT_EQ(Played.ExitCode, 0) << Played.Out << Played.Err;
		EXPECT_NE(Played.Out.find("frames matched the synthetic match"), std::string::npos) << Played.Out;
		EXPECT_NE(Played.Out.find(Store.Url("season1/m1.replay")), std::string::npos) << Played.Out;
		ExpectStoreNamesOnly(Played);
	}
	const FToolRun Missing = Store.Tool.Run({"play", Store.Url("season1/missing")});
	EXPECT_EQ(Missing.ExitCode, 1);
	EXPECT_NE(Missing.Err.find(Store.Url("season1/missing")), std::string::npos) << Missing.Err;
	ExpectStoreNamesOnly(Missing);
}

TEST(ToolObjectStore, OnlyFinishedReplaysAreShippedAndAStoreGoingDownEndsPlayback)
{
	SKIP_WITHOUT_OBJECT_STORE();
	FToolStore Store;
	// A recording in progress in another process.
	const pid_t Recorder = Store.Tool.Start({"--set", "localReplay.ChunkUploadDelayInSeconds=1", "record", "live", "--duration", "6s", "--realtime"}, "live");
	for (int Wait = 0; Wait < 100 && !FToolProcess::FileExists(Store.Tool.ReplayPath("live")); ++Wait)
	{
		std::this_thread::sleep_for(std::chrono::milliseconds(50));
	}
	const FToolRun Live = Store.Tool.Run({"ship", "live", "--to", Store.Url("p")});
	EXPECT_EQ(Live.ExitCode, 1);
	EXPECT_NE(Live.Err.find("is being recorded"), std::string::npos) << Live.Err;
	EXPECT_EQ(Store.Tool.Wait(Recorder, "live").ExitCode, 0);
	EXPECT_EQ(Store.Client.HeadObject({Store.Bucket.Get(), "p/live.replay"}).Status, 404);

	// Usage errors: no endpoint, not an s3:// location.
	EXPECT_EQ(Store.Tool.RunWithEnv({"ship", "live", "--to", Store.Url("p")}, {"LOCALREPLAY_S3_ENDPOINT="}).ExitCode, 2);
	EXPECT_EQ(Store.Tool.Run({"ship", "live", "--to", "/tmp/elsewhere"}).ExitCode, 2);

	// A longer replay, played through a proxy that goes down after part of it was read.
	ASSERT_EQ(Store.Tool.Run({"record", "long", "--duration", "8m"}).ExitCode, 0);
	ASSERT_EQ(Store.Tool.Run({"ship", "long", "--to", Store.Url("p")}).ExitCode, 0);
	FFaultProxy Proxy(Endpoint());
	Proxy.StopAfter(0, 900 << 10);
	const FToolRun Played = Store.Tool.Run({"--endpoint", Proxy.Endpoint(), "play", Store.Url("p/long")});
	EXPECT_EQ(Played.ExitCode, 1) << Played.Out;
	EXPECT_EQ(Played.Out.find("frames matched"), std::string::npos) << "no success is claimed: " << Played.Out;
	EXPECT_NE(Played.Err.find("the object store: "), std::string::npos) << Played.Err;
	EXPECT_NE(Played.Err.find(Proxy.Endpoint()), std::string::npos) << Played.Err;
	ExpectStoreNamesOnly(Played);
}
