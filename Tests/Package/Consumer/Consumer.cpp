// Uses the installed package the way a game does: loads the module by name, gets its factory,
// and asks a streamer for the replays of an empty folder. Exit 0 only when every step worked.

#include "CoreMinimal.h"
#include "HostSession.h"
#include "LocalFileNetworkReplayStreaming.h"
#include "Modules/ModuleManager.h"
#include "NetworkReplayStreaming.h"
#include "Tickable/TickableGameObject.h"

#include <cstdio>

int main(int ArgC, char** ArgV)
{
	if (ArgC != 2)
	{
		std::fprintf(stderr, "usage: consumer DEMO_DIR\n");
		return 2;
	}
	FHostSession Session;
	FModuleManager::Get().AddModuleSearchPath(FString::FromUtf8(CONSUMER_MODULE_DIR));
	IModuleInterface* Module = FModuleManager::Get().LoadModule(u"LocalFileNetworkReplayStreaming");
	INetworkReplayStreamingFactory* Factory = dynamic_cast<INetworkReplayStreamingFactory*>(Module);
	if (Factory == nullptr)
	{
		std::fprintf(stderr, "consumer: the module did not load as a replay-streaming factory\n");
		return 1;
	}
	int Exit = 1;
	{
		TSharedPtr<INetworkReplayStreamer> Streamer = Factory->CreateReplayStreamer();
		const FString DemoDir = FString::FromUtf8(ArgV[1]) + u"/";
		Streamer->SetDemoPath(DemoDir);
		// A symbol of the module's own library, linked directly.
		const FString Expected = DemoDir + u"none.replay";
		const bool bPathOk = FLocalFileNetworkReplayStreamer::GetDemoFullFilename(DemoDir, u"none") == Expected;

		bool bDone = false;
		int32 Result = -1;
		int32 Found = -1;
		Streamer->EnumerateStreams(FNetworkReplayVersion(), 0, FString(), TArray<FString>(), FEnumerateStreamsCallback::CreateLambda([&](const FEnumerateStreamsResult& In) {
			bDone = true;
			Result = static_cast<int32>(In.Result);
			Found = In.FoundStreams.Num();
		}));
		Session.PumpUntil([&] {
			FTickableGameObject::TickObjects(0.0f);
			return bDone;
		});
		std::printf("consumer: package %s, path %s, enumerate %s (result %d, %d replays)\n", CONSUMER_PACKAGE_VERSION, bPathOk ? "ok" : "WRONG", bDone ? "answered" : "TIMED OUT", Result, Found);
		Exit = bPathOk && bDone && Result == 0 && Found == 0 ? 0 : 1;
	}
	FModuleManager::Get().UnloadModule(u"LocalFileNetworkReplayStreaming");
	return Exit;
}
