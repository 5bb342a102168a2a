! Four ranks that hang on purpose in Fortran calls: rank 0 receives from 1, rank 1 waits in a
! barrier, rank 2 sends to 3 synchronously, rank 3 receives from 2 with another tag.
subroutine wait_for_partner(rank)
  use mpi
  implicit none
  integer, intent(in) :: rank
  integer :: value, ierr
  value = 0
  select case (rank)
  case (0)
    call MPI_RECV(value, 1, MPI_INTEGER, 1, 42, MPI_COMM_WORLD, MPI_STATUS_IGNORE, ierr)
  case (1)
    call MPI_BARRIER(MPI_COMM_WORLD, ierr)
  case (2)
    call MPI_SSEND(value, 1, MPI_INTEGER, 3, 8, MPI_COMM_WORLD, ierr)
  case (3)
    call MPI_RECV(value, 1, MPI_INTEGER, 2, 9, MPI_COMM_WORLD, MPI_STATUS_IGNORE, ierr)
  end select
end subroutine wait_for_partner

program mpi_hangs_fortran
  use mpi
  implicit none
  integer :: rank, ierr
  call MPI_INIT(ierr)
  call MPI_COMM_RANK(MPI_COMM_WORLD, rank, ierr)
  call wait_for_partner(rank)
  call MPI_FINALIZE(ierr)
end program mpi_hangs_fortran
