// The real peer of the KCP core's interoperability test: an independent KCP
// engine (only its protocol state machine, without session, encryption or
// error correction) on a loopback UDP socket.
//
//	kcp_go_peer <test's UDP port> <conv> <messages>
//
// Prints "port <n>" once its socket is bound. Sends <messages> messages of
// its own ("G<i>:" and filler), echoes every message it receives with an "E"
// in front, and checks that the test's messages ("O<i>:" ...) arrive whole
// and in order. Exits 0 once everything is delivered and acknowledged, 2 on a
// message out of order, 3 when 60 s pass.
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

// Message i of a side ('G' or 'O'): its tag, then filler up to its length.
func message(side byte, i int) []byte {
	length := 10 + (i*977)%16000
	m := []byte(fmt.Sprintf("%c%d:", side, i))
	for len(m) < length {
		m = append(m, byte('a'+(i+len(m))%26))
	}
	return m
}

func main() {
	if len(os.Args) != 4 {
		fmt.Fprintln(os.Stderr, "usage: kcp_go_peer <port> <conv> <messages>")
		os.Exit(1)
	}
	port, _ := strconv.Atoi(os.Args[1])
	conv, _ := strconv.ParseUint(os.Args[2], 10, 32)
	count, _ := strconv.Atoi(os.Args[3])

	conn, err := net.ListenUDP("udp4", &net.UDPAddr{IP: net.IPv4(127, 0, 0, 1)})
	if err != nil {
		fmt.Fprintln(os.Stderr, err)
		os.Exit(1)
	}
	peer := &net.UDPAddr{IP: net.IPv4(127, 0, 0, 1), Port: port}
	fmt.Printf("port %d\n", conn.LocalAddr().(*net.UDPAddr).Port)

	k := kcp.NewKCP(uint32(conv), func(buf []byte, size int) {
		conn.WriteToUDP(buf[:size], peer)
	})
	k.NoDelay(1, 10, 2, 1)
	k.WndSize(128, 128)
	k.SetMtu(1200)
	for i := 0; i < count; i++ {
		k.Send(message('G', i))
	}

	received := 0
	doneAt := time.Time{}
	deadline := time.Now().Add(60 * time.Second)
	packet := make([]byte, 65536)
	buffer := make([]byte, 1<<20)
	nextUpdate := time.Now()
	for time.Now().Before(deadline) {
		conn.SetReadDeadline(time.Now().Add(2 * time.Millisecond))
		if n, _, err := conn.ReadFromUDP(packet); err == nil {
			k.Input(packet[:n], true, false)
			for {
				size := k.PeekSize()
				if size < 0 {
					break
				}
				got := k.Recv(buffer)
				m := buffer[:got]
				if !bytes.Equal(m, message('O', received)) {
					fmt.Fprintf(os.Stderr, "message %d out of order or damaged (%d bytes)\n", received, got)
					os.Exit(2)
				}
				received++
				k.Send(append([]byte{'E'}, m...))
			}
		}
		if !time.Now().Before(nextUpdate) {
			k.Update()
			nextUpdate = time.Now().Add(10 * time.Millisecond)
		}
		if received == count && k.WaitSnd() == 0 {
			if doneAt.IsZero() {
				doneAt = time.Now()
			}
			// Linger so that retransmissions of the test's last segments are
			// acknowledged again.
			if time.Since(doneAt) > time.Second {
				os.Exit(0)
			}
		} else {
			doneAt = time.Time{}
		}
	}
	fmt.Fprintf(os.Stderr, "timed out with %d of %d messages\n", received, count)
	os.Exit(3)
}
