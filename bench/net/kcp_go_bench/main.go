// The reference side of the KCP core benchmark: the loop of
// kcp_core_bench.cc over the KCP engine of an independent Go implementation
// (its protocol state machine alone, without sessions), with the same
// settings.
//
//	kcp_go_bench <loss percent> <message size> <messages> <seed>
//
// Two control blocks joined by an in-memory link that drops each datagram
// with the given probability (the same xorshift generator, seed and draw
// order as the C++ side); one sends <messages> messages of <message size>
// bytes, the other receives and checks them. The loop runs on the real clock
// and sleeps until the earlier of the two blocks' check times (at least
// 1 ms: this engine flushes only on its interval and names a past check time
// until then, which would make the loop spin). It ends once
// every message is delivered and acknowledged, and prints one line:
//
//	cpu_ns <n> wall_ns <n> messages <n> segments <n> retransmissions <n> core_ns <n>
//
// cpu_ns is the process's CPU time (user and system, all threads) spent in
// the loop; core_ns the wall time inside the engine's calls. Exits 2 on a damaged or reordered message, 3 after 60 s.
package main

import (
	"encoding/binary"
	"fmt"
	"os"
	"strconv"
	"syscall"
	"time"

	kcp "github.com/xtaci/kcp-go"
)

const (
	conv     = 0x1234
	mtu      = 1200
	mss      = mtu - kcp.IKCP_OVERHEAD
	window   = 128
	interval = 10
	resend   = 2
)

// xorshift64: one draw per datagram decides its loss.
type xorshift struct{ state uint64 }

func (x *xorshift) next() uint64 {
	x.state ^= x.state << 13
	x.state ^= x.state >> 7
	x.state ^= x.state << 17
	return x.state
}

// One direction of the link; its datagram buffers are reused.
type link struct {
	random   *xorshift
	perMille uint64
	queue    [][]byte
	spare    *[][]byte
}

func (l *link) put(datagram []byte) {
	if l.random.next()%1000 < l.perMille {
		return
	}
	var buffer []byte
	if n := len(*l.spare); n > 0 {
		buffer = (*l.spare)[n-1][:0]
		*l.spare = (*l.spare)[:n-1]
	} else {
		buffer = make([]byte, 0, mtu)
	}
	l.queue = append(l.queue, append(buffer, datagram...))
}

// Adds the wall time of each call it runs.
type coreTimer struct{ total time.Duration }

func (t *coreTimer) timed(call func()) {
	start := time.Now()
	call()
	t.total += time.Since(start)
}

// Hands every queued datagram to the block; false when none waited.
func (l *link) deliver(to *kcp.KCP, timer *coreTimer) bool {
	if len(l.queue) == 0 {
		return false
	}
	queue := l.queue
	l.queue = nil
	for _, datagram := range queue {
		timer.timed(func() { to.Input(datagram, true, false) })
		*l.spare = append(*l.spare, datagram)
	}
	return true
}

func processCPU() time.Duration {
	var usage syscall.Rusage
	syscall.Getrusage(syscall.RUSAGE_SELF, &usage)
	return time.Duration(usage.Utime.Nano() + usage.Stime.Nano())
}

func newBlock(out *link) *kcp.KCP {
	k := kcp.NewKCP(conv, func(buf []byte, size int) { out.put(buf[:size]) })
	k.SetMtu(mtu)
	k.NoDelay(1, interval, resend, 1)
	k.WndSize(window, window)
	return k
}

func main() {
	if len(os.Args) != 5 {
		fmt.Fprintln(os.Stderr, "usage: kcp_go_bench <loss percent> <message size> <messages> <seed>")
		os.Exit(1)
	}
	loss, _ := strconv.Atoi(os.Args[1])
	size, _ := strconv.Atoi(os.Args[2])
	count, _ := strconv.Atoi(os.Args[3])
	seed, _ := strconv.ParseUint(os.Args[4], 10, 64)
	if size < 4 || count <= 0 || seed == 0 {
		fmt.Fprintln(os.Stderr, "size below 4, no messages or seed 0")
		os.Exit(1)
	}

	random := &xorshift{seed}
	var spare [][]byte
	toReceiver := &link{random: random, perMille: uint64(loss) * 10, spare: &spare}
	toSender := &link{random: random, perMille: uint64(loss) * 10, spare: &spare}
	sender := newBlock(toReceiver)
	receiver := newBlock(toSender)
	// The engine's clock is private; a block that was never updated answers
	// Check with the current time.
	clock := kcp.NewKCP(conv, func([]byte, int) {})
	segmentsPerMessage := (size + mss - 1) / mss

	message := make([]byte, size)
	for i := range message {
		message[i] = byte('a' + i%26)
	}
	buffer := make([]byte, size)
	sent, delivered, segments := 0, 0, 0
	var timer coreTimer
	waiting := func() (n int) {
		timer.timed(func() { n = sender.WaitSnd() })
		return
	}
	deadline := time.Now().Add(60 * time.Second)
	retransmissionsBefore := kcp.DefaultSnmp.Copy().RetransSegs
	wallStart := time.Now()
	cpuStart := processCPU()
	for delivered < count || waiting() > 0 {
		if time.Now().After(deadline) {
			fmt.Fprintf(os.Stderr, "timed out with %d of %d messages\n", delivered, count)
			os.Exit(3)
		}
		for sent < count && waiting() < 2*window {
			binary.LittleEndian.PutUint32(message, uint32(sent))
			timer.timed(func() { sender.Send(message) })
			sent++
		}
		now := clock.Check()
		for _, k := range []*kcp.KCP{sender, receiver} {
			timer.timed(func() {
				if int32(now-k.Check()) >= 0 {
					k.Update()
				}
			})
		}
		for toReceiver.deliver(receiver, &timer) || toSender.deliver(sender, &timer) {
		}
		for {
			var got int
			timer.timed(func() { got = receiver.Recv(buffer) })
			if got < 0 {
				break
			}
			if got != size || binary.LittleEndian.Uint32(buffer) != uint32(delivered) {
				fmt.Fprintf(os.Stderr, "message %d damaged or out of order (%d bytes)\n", delivered, got)
				os.Exit(2)
			}
			delivered++
			segments += segmentsPerMessage
		}
		now = clock.Check()
		var next, at uint32
		timer.timed(func() { next = sender.Check() })
		timer.timed(func() { at = receiver.Check() })
		if int32(at-next) < 0 {
			next = at
		}
		wait := int32(next - now)
		if wait < 1 {
			wait = 1
		}
		time.Sleep(time.Duration(wait) * time.Millisecond)
	}
	cpu := processCPU() - cpuStart
	wall := time.Since(wallStart)
	retransmissions := kcp.DefaultSnmp.Copy().RetransSegs - retransmissionsBefore
	fmt.Printf("cpu_ns %d wall_ns %d messages %d segments %d retransmissions %d core_ns %d\n",
		cpu.Nanoseconds(), wall.Nanoseconds(), delivered, segments, retransmissions,
		timer.total.Nanoseconds())
}
