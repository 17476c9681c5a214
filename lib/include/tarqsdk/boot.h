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

int TARQBootInstallFlagEnabled(void);
int TARQBootSemGet(int *semId);
int TARQBootLock(void);
int TARQBootSemSignal(void);
int TARQBootUnlock(void);
int TARQBootDeviceMount(const char *device, const char *directory);
int TARQBootPartitionMountSet(const char *device, int operation);
int TARQBootPartitionMount(void);
int TARQBootPartitionUmount(void);
int TARQBootEfiMountSet(int operation);

#ifdef __cplusplus
}
#endif

#endif
