// The real peer of the legacy KCP transport's interoperability test: an
// independent KCP engine on a loopback UDP socket that speaks one data
// stream of the transport (conversation 1) with its fragment format: each
// KCP message is one fragment, a remaining count n, n-1, ..., 1 and up to
// c = 32 * (mtu - 24) - 1 bytes of the message.
//
//	kcp_legacy_go_peer <test's UDP port> <mtu>
//
// Prints "port <n>" once its socket is bound. Sends the messages of sizes
// 0, 1, 1000, c-1, c, c+1, 3c and 255c ('G' content), checks that the
// test's messages of the same sizes ('O' content) arrive whole and in order,
// and exits 0 once both are done and acknowledged; 2 on a wrong message or
// fragment, 3 when 120 s pass.
package main

import (
	"bytes"
	"fmt"
	"net"
	"os"
	"strconv"
	"time"

	kcp "github.com/xtaci/kcp-go"
)

func content(side byte, i, n int) []byte {
	b := make([]byte, n)
	for j := range b {
		b[j] = byte(int(side) + i*31 + j*13)
	}
	return b
}

func sizes(c int) []int { return []int{0, 1, 1000, c - 1, c, c + 1, 3 * c, 255 * c} }

func main() {
	if len(os.Args) != 3 {
		fmt.Fprintln(os.Stderr, "usage: kcp_legacy_go_peer <port> <mtu>")
		os.Exit(1)
	}
	port, _ := strconv.Atoi(os.Args[1])
	mtu, _ := strconv.Atoi(os.Args[2])
	c := 32*(mtu-24) - 1

	conn, err := net.ListenUDP("udp4", &net.UDPAddr{IP: net.IPv4(127, 0, 0, 1)})
	if err != nil {
		fmt.Fprintln(os.Stderr, err)
		os.Exit(1)
	}
	peer := &net.UDPAddr{IP: net.IPv4(127, 0, 0, 1), Port: port}
	fmt.Printf("port %d\n", conn.LocalAddr().(*net.UDPAddr).Port)

	k := kcp.NewKCP(1, func(buf []byte, size int) {
		conn.WriteToUDP(buf[:size], peer)
	})
	k.NoDelay(1, 10, 2, 1)
	k.WndSize(128, 128)
	k.SetMtu(mtu)
	all := sizes(c)
	for i, n := range all {
		m := content('G', i, n)
		count := (n + c - 1) / c
		if n == 0 {
			count = 1
		}
		for r := count; r >= 1; r-- {
			take := len(m)
			if take > c {
				take = c
			}
			k.Send(append([]byte{byte(r)}, m[:take]...))
			m = m[take:]
		}
	}

	received := 0
	var joined []byte
	expected := 0
	doneAt := time.Time{}
	deadline := time.Now().Add(120 * time.Second)
	packet := make([]byte, 65536)
	buffer := make([]byte, 1<<20)
	nextUpdate := time.Now()
	for time.Now().Before(deadline) {
		conn.SetReadDeadline(time.Now().Add(2 * time.Millisecond))
		for {
			n, _, err := conn.ReadFromUDP(packet)
			if err != nil {
				break
			}
			// Packets of the control stream (conversation 0) are not ours.
			k.Input(packet[:n], true, false)
			conn.SetReadDeadline(time.Now())
		}
		for {
			size := k.PeekSize()
			if size < 0 {
				break
			}
			got := k.Recv(buffer)
			f := buffer[:got]
			if len(f) == 0 || f[0] == 0 || (expected != 0 && int(f[0]) != expected) {
				fmt.Fprintf(os.Stderr, "bad fragment for message %d\n", received)
				os.Exit(2)
			}
			joined = append(joined, f[1:]...)
			expected = int(f[0]) - 1
			if expected == 0 {
				if received >= len(all) || !bytes.Equal(joined, content('O', received, all[received])) {
					fmt.Fprintf(os.Stderr, "message %d out of order or damaged (%d bytes)\n", received, len(joined))
					os.Exit(2)
				}
				received++
				joined = joined[:0]
			}
		}
		if !time.Now().Before(nextUpdate) {
			k.Update()
			nextUpdate = time.Now().Add(10 * time.Millisecond)
		}
		if received == len(all) && k.WaitSnd() == 0 {
			if doneAt.IsZero() {
				doneAt = time.Now()
			}
			if time.Since(doneAt) > time.Second {
				os.Exit(0)
			}
		} else {
			doneAt = time.Time{}
		}
	}
	fmt.Fprintf(os.Stderr, "timed out with %d of %d messages\n", received, len(all))
	os.Exit(3)
}
