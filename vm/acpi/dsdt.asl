/*
 * The VM's DSDT: the TPM device at the window QEMU's tpm-tis and tpm-crb decode, present while
 * the firmware reports a TPM, the four integers the TPM driver writes at boot (TCM flag, TPM
 * present, FIFO or CRB, physical-presence interface version), declared as platform ASL declares
 * them so that their values can be overwritten in place, and the S5 sleep state the OS powers
 * the machine off with.
 */
DefinitionBlock ("", "DSDT", 2, "VMFW  ", "Q35TPM", 0x00000001)
{
    Name (TCMF, Zero)
    Name (TTDP, Zero)
    Name (TTPF, One)
    Name (PPIV, 0x01)

    // Soft-off: SLP_TYP 0 in PM1a_CNT (with SLP_EN) is what q35's ICH9 powers off on.
    Name (_S5, Package () {Zero, Zero, Zero, Zero})

    Scope (\_SB)
    {
        Device (TPM0)
        {
            Name (_HID, "MSFT0101")
            Name (_STR, Unicode ("TPM 2.0 Device"))
            Name (_CRS, ResourceTemplate ()
            {
                Memory32Fixed (ReadOnly, 0xFED40000, 0x00005000)
            })

            Method (_STA, 0, NotSerialized)
            {
                If (TTDP)
                {
                    Return (0x0F)
                }

                Return (Zero)
            }
        }
    }
}
