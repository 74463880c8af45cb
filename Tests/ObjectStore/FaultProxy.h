// A small TCP proxy on loopback in front of the object store, for the fault table: it forwards
// each connection to the store, or answers it with 503, cuts it after some bytes of the answer,
// or stops altogether (as a server that goes down mid-transfer). Clients talking through it must
// open one connection per request (FS3Options::bReuseConnections = false), so each connection is
// one request and the fault plan can be counted in requests.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace ObjectStoreTest
{
class FFaultProxy
{
public:
	// Upstream: "http://host:port" of the store (the host must be localhost or 127.0.0.1).
	explicit FFaultProxy(const std::string& Upstream)
	{
		const size_t Colon = Upstream.rfind(':');
		UpstreamPort = std::stoi(Upstream.substr(Colon + 1));
		Listener = ::socket(AF_INET, SOCK_STREAM, 0);
		const int One = 1;
		::setsockopt(Listener, SOL_SOCKET, SO_REUSEADDR, &One, sizeof(One));
		sockaddr_in Address{};
		Address.sin_family = AF_INET;
		Address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
		::bind(Listener, reinterpret_cast<sockaddr*>(&Address), sizeof(Address));
		socklen_t Length = sizeof(Address);
		::getsockname(Listener, reinterpret_cast<sockaddr*>(&Address), &Length);
		Port = ntohs(Address.sin_port);
		::listen(Listener, 64);
		Acceptor = std::thread([this] { AcceptLoop(); });
	}
	~FFaultProxy()
	{
		Stop();
		if (Acceptor.joinable()) Acceptor.join();
		std::lock_guard Lock(Mutex);
		for (std::thread& Worker : Workers) Worker.join();
	}

	std::string Endpoint() const { return "http://localhost:" + std::to_string(Port); }
	// The next Count requests get a 503 answer without reaching the store.
	void Answer503(int Count) { Pending503 = Count; }
	// Connections after the next Skip ones are cut once the store's answer has sent Bytes bytes
	// to the client (0: before any), and every later connection is refused: the server went down.
	void StopAfter(int Skip, int64_t Bytes)
	{
		StopSkip = Skip;
		StopBytes = Bytes;
		bStopArmed = true;
	}
	// Down at once: open connections cut, new ones refused.
	void Stop()
	{
		bStopped = true;
		if (!bListenerShut.exchange(true))
		{
			::shutdown(Listener, SHUT_RDWR);
		}
	}
	int Requests() const { return RequestCount; }

private:
	void AcceptLoop()
	{
		while (!bStopped)
		{
			const int Client = ::accept(Listener, nullptr, nullptr);
			if (Client < 0) break;
			if (bStopped)
			{
				::close(Client);
				break;
			}
			std::lock_guard Lock(Mutex);
			Workers.emplace_back([this, Client] { Serve(Client); });
		}
		::close(Listener);
	}

	// Reads the request's head and body (by Content-Length), so that the client has sent it all.
	static void DrainRequest(int Client)
	{
		std::string Head;
		char Byte = 0;
		while (Head.find("\r\n\r\n") == std::string::npos && ::recv(Client, &Byte, 1, 0) == 1) Head += Byte;
		std::string Lower = Head;
		for (char& C : Lower) C = static_cast<char>(std::tolower(static_cast<unsigned char>(C)));
		const size_t At = Lower.find("content-length:");
		int64_t Left = At == std::string::npos ? 0 : std::stoll(Lower.substr(At + 15));
		char Buffer[65536];
		while (Left > 0)
		{
			const ssize_t Got = ::recv(Client, Buffer, static_cast<size_t>(std::min<int64_t>(Left, sizeof(Buffer))), 0);
			if (Got <= 0) break;
			Left -= Got;
		}
	}

	void Serve(int Client)
	{
		const int Number = RequestCount++;
		if (Pending503.fetch_sub(1) > 0)
		{
			DrainRequest(Client);
			const char Answer[] = "HTTP/1.1 503 Service Unavailable\r\nContent-Type: application/xml\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
			::send(Client, Answer, sizeof(Answer) - 1, MSG_NOSIGNAL);
			::close(Client);
			return;
		}
		Pending503 = std::max(Pending503.load(), 0);
		int64_t CutAfter = -1;
		if (bStopArmed && Number >= StopSkip)
		{
			CutAfter = StopBytes;
		}
		const int Upstream = ::socket(AF_INET, SOCK_STREAM, 0);
		sockaddr_in Address{};
		Address.sin_family = AF_INET;
		Address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
		Address.sin_port = htons(static_cast<uint16_t>(UpstreamPort));
		if (::connect(Upstream, reinterpret_cast<sockaddr*>(&Address), sizeof(Address)) != 0)
		{
			::close(Upstream);
			::close(Client);
			return;
		}
		int64_t Answered = 0;
		char Buffer[65536];
		pollfd Fds[2] = {{Client, POLLIN, 0}, {Upstream, POLLIN, 0}};
		while (!bStopped)
		{
			if (::poll(Fds, 2, 100) < 0) break;
			bool bDone = false;
			for (int Side = 0; Side < 2 && !bDone; ++Side)
			{
				if ((Fds[Side].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
				const ssize_t Got = ::recv(Fds[Side].fd, Buffer, sizeof(Buffer), 0);
				if (Got <= 0)
				{
					bDone = true;
					break;
				}
				ssize_t Send = Got;
				if (Side == 1 && CutAfter >= 0 && Answered + Got >= CutAfter)
				{
					Send = static_cast<ssize_t>(CutAfter - Answered);
					bDone = true;
					// The server is down from here on.
					Stop();
				}
				if (Send > 0 && ::send(Fds[1 - Side].fd, Buffer, static_cast<size_t>(Send), MSG_NOSIGNAL) != Send) bDone = true;
				if (Side == 1) Answered += Send;
			}
			if (bDone) break;
		}
		::close(Upstream);
		::close(Client);
	}

	int Listener = -1;
	int Port = 0;
	int UpstreamPort = 0;
	std::thread Acceptor;
	std::mutex Mutex;
	std::vector<std::thread> Workers;
	std::atomic<bool> bStopped{false};
	std::atomic<bool> bListenerShut{false};
	std::atomic<int> Pending503{0};
	std::atomic<int> RequestCount{0};
	std::atomic<bool> bStopArmed{false};
	std::atomic<int> StopSkip{0};
	std::atomic<int64_t> StopBytes{0};
};
} // namespace ObjectStoreTest
