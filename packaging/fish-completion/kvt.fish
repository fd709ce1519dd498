# fish completion for kvt

# Whether the words before the cursor ask to decrypt.
function __kvt_decrypting
    set -l decrypting 0
    for word in (commandline -opc)[2..-1]
        switch $word
            case --
                break
            case '--de*'
                set decrypting 1
            case '--en*'
                set decrypting 0
            case '--*'
            case '-*'
                # Up to the first short option that takes an argument.
                set -l cluster (string replace -r '[okbS].*' '' -- (string sub -s 2 -- $word))
                if string match -q '*d*' -- $cluster
                    set decrypting 1
                else if string match -q '*e*' -- $cluster
                    set decrypting 0
                end
        end
    end
    test $decrypting = 1
end

# The suffix in effect: the last -S or --suffix, or .kvt.
function __kvt_suffix
    set -l suffix .kvt
    set -l words (commandline -opc)
    set -l count (count $words)
    for i in (seq 2 $count)
        set -l word $words[$i]
        switch $word
            case '--suffix=*'
                set suffix (string replace -- --suffix= '' $word)
            case --suffix -S
                test $i -lt $count; and set suffix $words[(math $i + 1)]
            case '-S?*'
                set suffix (string sub -s 3 -- $word)
        end
    end
    echo -- $suffix
end

# The names decryption takes: folders, and files with the suffix.
function __kvt_encrypted_names
    set -l suffix (__kvt_suffix)
    set -l token (commandline -ct)
    # __fish_complete_path gives each name with a tab and its description.
    for name in (__fish_complete_path $token | string replace -r '\t.*$' '')
        if test -d $name; or string match -q -- "*$suffix" $name
            echo -- $name
        end
    end
end

complete -c kvt -f -n 'not __kvt_decrypting' -a '(__fish_complete_path (commandline -ct))'
complete -c kvt -f -n __kvt_decrypting -a '(__kvt_encrypted_names)'
complete -c kvt -s e -l encrypt -d 'Encrypt (the default)'
complete -c kvt -s d -l decrypt -d Decrypt
complete -c kvt -s c -l stdout -d 'Write the output to standard output'
complete -c kvt -s o -l output -r -F -d 'The output of the one input'
complete -c kvt -s S -l suffix -x -d 'The suffix of the names made and taken (.kvt)'
complete -c kvt -s r -l recursive -d 'Every regular file of each folder input'
complete -c kvt -s k -l key-file -r -F -d 'The key is the first line of a file'
complete -c kvt -l key-fd -x -d 'The key is the first line read from a descriptor'
complete -c kvt -l key-env -x -a '(set -nx)' -d 'The key is the value of a variable'
complete -c kvt -s b -l buffer-size -x -d 'Bytes read at a time, 1 to 55000 (0: 55000)'
complete -c kvt -l wipe -d 'Overwrite and delete each input once its output is whole'
complete -c kvt -l wipe-random -d 'With --wipe and -d: wipe even when the output looks random'
complete -c kvt -s f -l force -d 'Replace outputs, allow a terminal, encrypt names with the suffix'
complete -c kvt -s q -l quiet -d 'No progress and no notices'
complete -c kvt -s v -l verbose -d 'A line for each file'
complete -c kvt -s h -l help -d 'Show the help and exit'
complete -c kvt -s V -l version -d 'Show the version and the licence and exit'
