/* The boot device: the boot lock that keeps apart the processes mounting the
 * boot partition (a System V semaphore known by a fixed key), and the mounts
 * of the boot and EFI partitions taken under it. */
#ifndef TARQSDK_BOOT_H
#define TARQSDK_BOOT_H

#ifdef __cplusplus
extern "C" {
#endif

/* The boot semaphore set: one semaphore (number 0), 1 free, 0 held. */
#define TARQ_BOOT_SEM_KEY    0x09335808
#define TARQ_BOOT_SEM_PERM   0666

#define TARQ_BOOT_DEVICE      "/dev/tarqboot2"
#define TARQ_BOOT_MOUNT_POINT "/tmp/bootmnt"
#define TARQ_EFI_DEVICE       "/dev/tarqboot1"
#define TARQ_EFI_MOUNT_POINT  "/boot/efi"

/* The operation of TARQBootPartitionMountSet and TARQBootEfiMountSet that
 * mounts; any other value unmounts. */
#define TARQ_BOOT_OP_MOUNT 1

/* None of these records a last error; failures are logged to syslog.
 *
 * Threads: the boot lock belongs to the process, not to a thread: a second
 * thread's TARQBootLock waits like another process's, and any thread's
 * TARQBootSemSignal or unmount gives back the lock the process took. A
 * program therefore takes and gives back the boot lock, and mounts and
 * unmounts under it, from one thread. The semaphore set and the mount
 * points are the whole system's. TARQBootInstallFlagEnabled,
 * TARQBootSemGet and TARQBootDeviceMount are safe from several threads. */

/* Always 0. */
int TARQBootInstallFlagEnabled(void);
/* Finds or creates the boot semaphore set and stores its id in *semId: 1, or
 * 0 (also for a NULL semId). */
int TARQBootSemGet(int *semId);
/* Takes the boot lock, waiting while another process holds it: 1, or 0. */
int TARQBootLock(void);
/* Gives back a boot lock that this process took: 1 (also when it holds
 * none, giving nothing back), or 0 when giving it back failed. */
int TARQBootSemSignal(void);
/* TARQBootSemSignal, logging its failure; always 1. */
int TARQBootUnlock(void);
/* Makes directory (mkdir -p) and mounts device there, ext2 or else vfat; a
 * directory that is a link or not a directory is refused. Where others may
 * write the directory's parent ("/tmp"), it is used only as a directory of
 * the caller's own that no one else may change: whatever else stands there
 * is replaced by a new one (0755), a link removed, anything else set aside
 * beside it. 0, or -1. */
int TARQBootDeviceMount(const char *device, const char *directory);
/* operation TARQ_BOOT_OP_MOUNT takes the boot lock and mounts device (NULL:
 * TARQ_BOOT_DEVICE) at TARQ_BOOT_MOUNT_POINT: 0 with the lock held, to be
 * given back by the unmount, or -1 with the lock given back. Any other
 * operation unmounts and gives the lock back: always 0. Mount and
 * TARQBootPartitionUmount do so for TARQ_BOOT_DEVICE, TARQBootEfiMountSet
 * for TARQ_EFI_DEVICE at TARQ_EFI_MOUNT_POINT. */
int TARQBootPartitionMountSet(const char *device, int operation);
int TARQBootPartitionMount(void);
int TARQBootPartitionUmount(void);
int TARQBootEfiMountSet(int operation);

#ifdef __cplusplus
}
#endif

#endif
