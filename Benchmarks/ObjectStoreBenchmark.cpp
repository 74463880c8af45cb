// The object store against plain curl on the same local Swift (scripts/object-store.sh; the
// benchmark is skipped without LOCALREPLAY_S3_ENDPOINT): a checked upload of a replay-sized file
// against `curl` PUTting it, the whole file read through the read-only file manager's ranged GETs
// against `curl` GETting it, and the time to the first second of a playback from the store against
// one from the disk (the tool, as a user runs it, both sides paying the same process start).
//
// LOCALREPLAY_BENCH_REPETITIONS sets the pairs per figure (default 7); LOCALREPLAY_S3_BENCH_MIB the
// file's size (default 32). LOCALREPLAY_TOOL is the localreplay program for the playback figure.
#include "BenchmarkSupport.h"
#include "ObjectStore/S3FileManager.h"
#include "ObjectStore/S3Transfer.h"

#include <random>

namespace
{
	using namespace BenchmarkSupport;
	using namespace ObjectStore;

	struct FStoreBench
	{
		FScopedTempFolder Folder{"ObjectStoreBenchmark"};
		FS3Options Options;
		FS3Credentials Credentials = FS3Credentials::FromEnvironment();
		std::string Bucket = "lrbench-" + std::to_string(::getpid());
		std::string File;
		int64 Size = EnvInt("LOCALREPLAY_S3_BENCH_MIB", 32, 1) << 20;
		bool bReady = false;

		FStoreBench()
		{
			const char* Endpoint = std::getenv("LOCALREPLAY_S3_ENDPOINT");
			if (!Endpoint || !Credentials.IsComplete())
			{
				return;
			}
			Options.Endpoint = Endpoint;
			File = (Folder.Path / "bench.replay").string();
			std::vector<char> Bytes(static_cast<size_t>(Size));
			std::mt19937 Random(7);
			for (char& Byte : Bytes) Byte = static_cast<char>(Random());
			std::ofstream(File, std::ios::binary).write(Bytes.data(), static_cast<std::streamsize>(Bytes.size()));
			FS3Client Client(Options, Credentials);
			bReady = Client.CreateBucket(Bucket).Ok();
		}
		~FStoreBench()
		{
			if (!bReady) return;
			FS3Client Client(Options, Credentials);
			FS3Listing Listing;
			Client.ListObjects(Bucket, "", "", Listing);
			for (const FS3Object& Object : Listing.Objects) Client.DeleteObject({Bucket, Object.Key});
			Client.DeleteBucket(Bucket);
		}

		// curl signs with SigV4 itself; the credentials go in its configuration on stdin.
		bool Curl(const std::string& Key, const std::string& Arguments)
		{
			const std::string Host = Options.Endpoint.substr(Options.Endpoint.find("://") + 3);
			std::string User = Credentials.AccessKeyId;
			for (size_t At = User.find(':'); At != std::string::npos; At = User.find(':', At)) User.replace(At, 1, "%3A");
			const std::string Command = "curl -sS -f -K - --aws-sigv4 aws:amz:" + Credentials.Region + ":s3 -H 'x-amz-content-sha256: UNSIGNED-PAYLOAD' " + Arguments;
			FILE* Pipe = ::popen(Command.c_str(), "w");
			if (!Pipe) return false;
			std::fprintf(Pipe, "url = \"http://%s:%s@%s/%s/%s\"\n", User.c_str(), Credentials.SecretAccessKey.c_str(), Host.c_str(), Bucket.c_str(), Key.c_str());
			return ::pclose(Pipe) == 0;
		}
	};

	FStoreBench& GetBench()
	{
		static FStoreBench Bench;
		return Bench;
	}

	template <typename F>
	double Timed(F&& Work, bool& bOk)
	{
		const double Start = NowSeconds();
		bOk = Work();
		return NowSeconds() - Start;
	}

	void BM_Upload_VsCurlPut(benchmark::State& State)
	{
		FStoreBench& Bench = GetBench();
		FFigure& Item = Figure("S3 checked upload (PUT or parts + HEAD) vs curl PUT, same file", "<= 1.5x", EGoal::AtMost, 1.5);
		FS3Client Client(Bench.Options, Bench.Credentials);
		for (auto _ : State)
		{
			const bool bMeasured = Bench.bReady && MeasurePairs(Item.Samples, Repetitions(),
				[&](bool& bOk) { return Timed([&] { return UploadFileVerified(Client, {Bench.Bucket, "client.replay"}, Bench.File).bOk; }, bOk); },
				[&](bool& bOk) { return Timed([&] { return Bench.Curl("curl.replay", "-X PUT -T " + Bench.File + " -o /dev/null"); }, bOk); });
			if (!bMeasured)
			{
				State.SkipWithError("no object store (LOCALREPLAY_S3_ENDPOINT) or a transfer failed");
				break;
			}
			State.SetIterationTime(Item.Samples.Median());
		}
		ReportCounters(State, Item);
	}

	void BM_Download_VsCurlGet(benchmark::State& State)
	{
		FStoreBench& Bench = GetBench();
		FFigure& Item = Figure("S3 whole file through the read-only file manager (parallel ranged GETs) vs curl GET", "<= 2x", EGoal::AtMost, 2.0);
		FS3Client Client(Bench.Options, Bench.Credentials);
		const bool bUploaded = Bench.bReady && UploadFileVerified(Client, {Bench.Bucket, "read.replay"}, Bench.File).bOk;
		const FString Mount(u"/.localreplay-s3-bench");
		for (auto _ : State)
		{
			const bool bMeasured = bUploaded && MeasurePairs(Item.Samples, Repetitions(),
				[&](bool& bOk) {
					return Timed([&] {
						// A fresh manager each time: nothing comes from an earlier read's cache.
						FS3ReadOnlyFileManager Files(Bench.Options, Bench.Credentials, Bench.Bucket, "", Mount);
						std::unique_ptr<FArchive> Reader = Files.CreateFileReader(Mount + u"/read.replay");
						std::vector<uint8> Bytes(static_cast<size_t>(Bench.Size));
						if (Reader) Reader->Serialize(Bytes.data(), Bench.Size);
						return Reader && !Reader->IsError();
					}, bOk);
				},
				[&](bool& bOk) { return Timed([&] { return Bench.Curl("read.replay", "-o /dev/null"); }, bOk); });
			if (!bMeasured)
			{
				State.SkipWithError("no object store (LOCALREPLAY_S3_ENDPOINT) or a transfer failed");
				break;
			}
			State.SetIterationTime(Item.Samples.Median());
		}
		ReportCounters(State, Item);
	}

	void BM_FirstSecond_RemoteVsLocal(benchmark::State& State)
	{
		FStoreBench& Bench = GetBench();
		FFigure& Item = Figure("time to the first second of playback, s3:// vs local file (tool process)", "<= 3x", EGoal::AtMost, 3.0);
		const char* Tool = std::getenv("LOCALREPLAY_TOOL");
		const std::string Demo = Bench.Folder.Path.string();
		auto Run = [&](const std::string& Arguments) { return std::system(("'" + std::string(Tool ? Tool : "") + "' --no-progress --demo-dir '" + Demo + "' " + Arguments + " >/dev/null 2>&1").c_str()) == 0; };
		const bool bRecorded = Bench.bReady && Tool && Run("record first --duration 10m") && Run("ship first --to s3://" + Bench.Bucket + "/p");
		for (auto _ : State)
		{
			const bool bMeasured = bRecorded && MeasurePairs(Item.Samples, Repetitions(),
				[&](bool& bOk) { return Timed([&] { return Run("play s3://" + Bench.Bucket + "/p/first --until 1s"); }, bOk); },
				[&](bool& bOk) { return Timed([&] { return Run("play first --until 1s"); }, bOk); });
			if (!bMeasured)
			{
				State.SkipWithError("no object store, no LOCALREPLAY_TOOL, or a playback failed");
				break;
			}
			State.SetIterationTime(Item.Samples.Median());
		}
		ReportCounters(State, Item);
	}

	BENCHMARK(BM_Upload_VsCurlPut)->Iterations(1)->UseManualTime();
	BENCHMARK(BM_Download_VsCurlGet)->Iterations(1)->UseManualTime();
	BENCHMARK(BM_FirstSecond_RemoteVsLocal)->Iterations(1)->UseManualTime();
}

int main(int argc, char** argv)
{
	return BenchmarkSupport::BenchmarkMain(argc, argv);
}
